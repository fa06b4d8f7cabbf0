#include "firstcontact/fetch.h"

#include <optional>
#include <string>
#include <utility>

#include "firstcontact/client_version.h"
#include "firstcontact/install_settings.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace firstcontact {
namespace {

namespace http = platform::http;
namespace json = platform::json;

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

// Members in the order the control plane documents; the optional ones only when set.
std::string RequestBody(std::string_view identity_id, std::string_view secret,
                        const InstallSettings& install) {
  json::Array transports;
  for (std::string_view t : SupportedTransports) transports.push_back(Str(t));
  json::Value body = json::Value::MakeObject();
  body.Set("identity_id", Str(identity_id));
  body.Set("secret", Str(secret));
  body.Set("supported_transports", json::Value::MakeArray(std::move(transports)));
  if (const std::string& version = ClientVersion(); !version.empty()) {
    body.Set("client_version", Str(version));
  }
  if (!install.install_id.empty()) body.Set("install_id", Str(install.install_id));
  if (!install.install_label.empty()) body.Set("install_label", Str(install.install_label));
  if (!install.install_token.empty()) body.Set("install_token", Str(install.install_token));
  if (install.install_reclaim) body.Set("install_reclaim", json::Value::Bool(true));
  return json::Write(body);
}

std::string BundleURL(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/v1/bundle";
}

base::Error UnexpectedStatus(int status) {
  return base::Error::Msg("unexpected status " + std::to_string(status) + " from control plane");
}

// A 200 answer may carry a new install token beside the bundle. A member that is absent, null,
// empty or not a string leaves the stored token alone.
void TakeInstallToken(std::string_view body) {
  std::optional<std::string_view> raw = json::RawMember(body, "install_token");
  if (!raw) return;
  base::Result<json::Value> token = json::Parse(*raw);
  if (!token || !token->is_string() || token->as_string().empty()) return;
  if (SaveTokenFunc save = GetInstallSettings().save_token) {
    (void)save(token->as_string());  // the token still serves this run when it cannot be kept
  }
  SetInstallToken(token->as_string());
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value of `body` when that value is an object: whatever follows it
// is not looked at, as a streaming decoder reading one value would not. The text is only
// delimited here; the caller parses (and so validates) it.
std::optional<std::string_view> FirstObject(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && IsJsonSpace(body[start])) ++start;
  if (start == body.size() || body[start] != '{') return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return body.substr(start, i + 1 - start);
    }
  }
  return std::nullopt;
}

// 403: a displacement refusal, or any other refusal reported by its status.
base::Error Refusal(std::string_view body) {
  std::optional<std::string_view> text = FirstObject(body);
  if (!text) return UnexpectedStatus(403);
  base::Result<json::Value> record = json::Parse(*text);
  if (!record) return UnexpectedStatus(403);
  const json::Value* error = record->Find("error");
  if (error == nullptr || !error->is_string() || error->as_string() != "device_displaced") {
    return UnexpectedStatus(403);
  }
  DisplacedError detail;
  // A null notice is no notice, as for the bundle's own service_notice member.
  if (std::optional<std::string_view> notice = json::RawMember(*text, "service_notice");
      notice && *notice != "null") {
    detail.NoticeRaw = std::string(*notice);
  }
  return NewDisplacedError(std::move(detail));
}

}  // namespace

base::Error NewDisplacedError(DisplacedError detail) {
  return base::Error(ErrDisplaced).WithDetail(std::move(detail));
}

const DisplacedError* AsDisplaced(const base::Error& error) {
  return error.Is(ErrDisplaced) ? error.As<DisplacedError>() : nullptr;
}

base::Result<bundle::Bundle> FetchBundle(const HttpClient& client, std::string_view base_url,
                                         std::string_view identity_id, std::string_view secret) {
  http::Request request;
  request.method = "POST";
  request.url = BundleURL(base_url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = RequestBody(identity_id, secret, GetInstallSettings());
  request.timeout = client.timeout;
  request.max_body_bytes = client.max_body_bytes;

  base::Result<http::Response> response = http::Do(request);
  if (!response) return response.error();
  return ReadBundleAnswer(response->status, response->body);
}

base::Result<bundle::Bundle> ReadBundleAnswer(int status, std::string_view body) {
  switch (status) {
    case 200: {
      base::Result<bundle::Bundle> b = bundle::DecodeBundle(body);
      if (!b) return b.error();
      TakeInstallToken(body);
      return b;
    }
    case 403:
      return Refusal(body);
    case 404:
      return ErrIdentityRejected;
    case 426:
      return ErrVersionUnsupported;
    case 429:
      return ErrRateLimited;
    default:
      return UnexpectedStatus(status);
  }
}

}  // namespace firstcontact
