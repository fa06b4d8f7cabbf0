#include "platform/http/http.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "base/strings.h"
#include "platform/http/curl_lib.h"
#include <strings.h>

namespace platform::http {
namespace {

constexpr long kMaxRedirects = 10;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::AsciiLower(a) == base::AsciiLower(b);
}

// What the connection callbacks share with a request that has a dial function.
struct Dialing {
  const std::function<base::Result<int>(std::string_view)>* dial;
  std::string address;  // host:port of the URL
  std::optional<base::Error> error;
};

// The URL's host (without brackets) and port (the scheme's default when absent).
base::Result<std::pair<std::string, std::string>> UrlHostPort(const CurlApi& curl,
                                                              const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl.url(), CurlUrlDeleter{&curl});
  if (!u) return base::Error::Msg("out of memory");
  if (CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Error::Msg(LowerFirstWord(curl.url_strerror(rc)));
  }
  char* host = nullptr;
  char* port = nullptr;
  if (curl.url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return base::Error::Msg("URL has no host");
  }
  std::unique_ptr<char, CurlFreeDeleter> host_owner(host, CurlFreeDeleter{&curl});
  if (curl.url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK ||
      port == nullptr) {
    return base::Error::Msg("URL has no port");
  }
  std::unique_ptr<char, CurlFreeDeleter> port_owner(port, CurlFreeDeleter{&curl});
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::make_pair(h, std::string(port));
}

// Every connection libcurl wants comes from the dial function, already connected; the address
// libcurl resolved is a placeholder and is ignored.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr*) {
  Dialing& d = *static_cast<Dialing*>(user);
  base::Result<int> fd = (*d.dial)(d.address);
  if (!fd) {
    d.error = fd.error();
    return CURL_SOCKET_BAD;
  }
  return *fd;
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Where libcurl's callbacks put the answer. Headers start over at each status line, so that a
// followed redirect leaves only the last answer's headers.
struct Sink {
  Response* response;
  std::size_t max_body;
  bool too_large = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Headers& headers = sink.response->headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    if (!headers.empty()) {  // an obsolete folded continuation of the previous header
      headers.back().second += ' ';
      headers.back().second += base::TrimSpace(line);
    }
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const std::size_t len = size * count;
  std::string& body = sink.response->body;
  if (len > sink.max_body - body.size()) {
    sink.too_large = true;
    return 0;  // any count other than len makes libcurl stop with a write error
  }
  body.append(data, len);
  return len;
}

std::string VersionText(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3";
    default:
      return "";
  }
}

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

// "2s", "1.5s", "300ms": short, and exact for the whole milliseconds a limit is given in.
std::string FormatDuration(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (const long long frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac + 1000).substr(1);  // zero-padded to three
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

// libcurl's messages start with a capital ("Failed to connect ..."); ours start in lower case.
// Acronyms ("SSL: ...") stay as they are.
std::string LowerFirstWord(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string RedactUrl(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t host_start = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", host_start);
  const std::string_view authority = url.substr(host_start, authority_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start + colon + 1)) + "xxxxx" +
         std::string(url.substr(host_start + at));
}

std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (IEquals(key, name)) return value;
  }
  return {};
}

base::Result<Response> Do(const Request& request) {
  if (!IsToken(request.method)) {
    return base::Error::Msg(RedactUrl(request.url) + ": invalid method " +
                            base::Quote(request.method));
  }
  const std::string prefix = base::AsciiLower(request.method) + " " + RedactUrl(request.url) + ": ";
  const auto fail = [&prefix](std::string_view cause) {
    return base::Error::Msg(prefix + std::string(cause));
  };
  // Held until everything libcurl handed out below has been released.
  base::Result<CurlLib> lib = AcquireCurl();
  if (!lib) return fail(lib.error().message());
  const CurlApi& curl = **lib;
  std::unique_ptr<curl_slist, CurlSlistDeleter> header_list(nullptr, CurlSlistDeleter{&curl});
  const auto add_line = [&header_list, &curl](const std::string& line) {
    curl_slist* next = curl.slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    header_list.release();
    header_list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return fail("invalid header field name " + base::Quote(name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("invalid header field value for " + base::Quote(name));
    }
    // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
    if (!add_line(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  // libcurl adds these on its own; a plain client sends neither unless asked to.
  for (const char* name : {"Content-Type", "Expect"}) {
    const bool given =
        std::any_of(request.headers.begin(), request.headers.end(),
                    [name](const auto& header) { return IEquals(header.first, name); });
    if (!given && !add_line(std::string(name) + ":")) return fail("out of memory");
  }

  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl.easy_init(), CurlEasyDeleter{&curl});
  if (!easy) return fail("cannot initialise libcurl");
  CURL* h = easy.get();

  Response response;
  Sink sink{&response, request.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = "";

  CURLcode rc = CURLE_OK;
  const auto set = [&rc, &curl, h](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl.easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that started over TLS never follows a redirect to plain HTTP: a 307/308 would
  // resend its body (which may hold a secret) in the clear.
  const bool started_secure =
      request.url.size() >= 6 && strncasecmp(request.url.c_str(), "https:", 6) == 0;
  set(CURLOPT_REDIR_PROTOCOLS_STR, started_secure ? "https" : "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Read at request time, so that a deployment (or a test) can name its own roots.
  if (const char* file = NonEmptyEnv("SSL_CERT_FILE")) {
    set(CURLOPT_CAINFO, file);
    set(CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = NonEmptyEnv("SSL_CERT_DIR")) {
    set(CURLOPT_CAPATH, dir);
    set(CURLOPT_PROXY_CAPATH, dir);
  }
  // An empty proxy also keeps libcurl from taking one from the environment.
  set(CURLOPT_PROXY, request.proxy.c_str());
  set(CURLOPT_FOLLOWLOCATION, request.follow_redirects && !request.dial ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  const long long timeout_ms = request.timeout.count();
  set(CURLOPT_TIMEOUT_MS,
      timeout_ms <= 0 ? 0L : static_cast<long>(std::min<long long>(timeout_ms, LONG_MAX)));
  // The cap is enforced by OnBody alone. CURLOPT_MAXFILESIZE would also refuse the announced
  // length of a redirect's body, which is discarded and must not count.
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &sink);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_HTTPHEADER, header_list.get());

  Dialing dialing{&request.dial, "", std::nullopt};
  std::unique_ptr<curl_slist, CurlSlistDeleter> resolve(nullptr, CurlSlistDeleter{&curl});
  if (request.dial) {
    base::Result<std::pair<std::string, std::string>> target = UrlHostPort(curl, request.url);
    if (!target) return fail(target.error().message());
    const auto& [host, port] = *target;
    dialing.address =
        host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
    // A placeholder address keeps libcurl from asking the system's resolver about the name.
    const std::string entry =
        (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + port + ":127.0.0.1";
    resolve.reset(curl.slist_append(nullptr, entry.c_str()));
    if (!resolve) return fail("out of memory");
    set(CURLOPT_RESOLVE, resolve.get());
    set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    set(CURLOPT_OPENSOCKETDATA, &dialing);
    set(CURLOPT_SOCKOPTFUNCTION, SockOpt);
  }

  if (request.method == "GET" && request.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // A plain POST lets libcurl apply the usual redirect rules (301/302/303 become a GET);
    // any other method is sent as given, with the body when there is one.
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  if (rc != CURLE_OK) return fail(LowerFirstWord(curl.easy_strerror(rc)));

  rc = curl.easy_perform(h);
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      if (request.timeout.count() <= 0) {  // no limit of ours: libcurl's own connect limit
        return base::Error(ErrTimeout, prefix + LowerFirstWord(error_text));
      }
      return base::Error(ErrTimeout, prefix + "timeout after " + FormatDuration(request.timeout));
    case CURLE_TOO_MANY_REDIRECTS:
      return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    default:
      if (dialing.error) return fail(dialing.error->message());
      if (rc == CURLE_WRITE_ERROR && sink.too_large) {
        return base::Error(ErrBodyTooLarge, prefix + "response body exceeds " +
                                                std::to_string(request.max_body_bytes) + " bytes");
      }
      return fail(LowerFirstWord(error_text[0] != '\0' ? error_text : curl.easy_strerror(rc)));
  }

  long status = 0;
  long version = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl.easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  response.status = static_cast<int>(status);
  response.version = VersionText(version);
  return response;
}

KeepLoaded::KeepLoaded() {
  if (base::Result<CurlLib> lib = AcquireCurl()) lib_ = std::make_unique<CurlLib>(std::move(*lib));
}

KeepLoaded::~KeepLoaded() = default;

}  // namespace platform::http
