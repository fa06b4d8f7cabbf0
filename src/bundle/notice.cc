/*
 * Decodes, encodes and verifies service notices. VerifyServiceNotice decodes the text, then
 * decodes the base64 signature, then rebuilds the signed bytes from the same raw text with
 * CanonicalNoticePayload and checks them with Ed25519. A notice with wrongly typed members is
 * rejected before its signature is looked at. EncodeServiceNotice's output is not what signatures
 * are checked against.
 */
#include "bundle/notice.h"

#include <algorithm>
#include <utility>

#include "bundle/record_json.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace bundle {

namespace crypto = platform::crypto;
namespace json = platform::json;

namespace {

constexpr std::string_view kNoticePrefix = "veln-notice-v1\n";

}  // namespace

base::Result<ServiceNotice> DecodeServiceNotice(std::string_view text) {
  base::Result<json::Value> doc = json::Parse(text);
  if (!doc) return doc.error().Wrap("decode service notice");
  ServiceNotice n;
  // A JSON null decodes to the zero notice rather than an error. Verification then rejects it only
  // for lacking a signature.
  if (doc->is_null()) return n;
  if (!doc->is_object()) {
    return internal::WrongType("an object", *doc).Wrap("decode service notice");
  }
  internal::MemberReader r(*doc);
  r.String("portal_url", n.PortalURL);
  r.String("front_url", n.FrontURL);
  r.String("control_url", n.ControlURL);
  r.String("recommended_version", n.RecommendedVersion);
  r.String("critical_version", n.CriticalVersion);
  r.String("reason", n.Reason);
  r.String("action", n.Action);
  r.String("identity_id", n.IdentityID);
  r.String("install_id", n.InstallID);
  r.Int("device_limit", n.DeviceLimit);
  r.Int("issued_at", n.IssuedAt);
  r.String("sig", n.Sig);
  // Every member is read, but MemberReader keeps only the first error, prefixed with the member's
  // quoted name.
  if (base::Result<void> st = r.status(); !st) return st.error().Wrap("decode service notice");
  return n;
}

std::string EncodeServiceNotice(const ServiceNotice& n) {
  json::Object o;
  auto str = [&o](std::string_view name, const std::string& s) {
    if (!s.empty()) o.emplace_back(std::string(name), json::Value::String(s));
  };
  auto num = [&o](std::string_view name, std::int64_t v) {
    // Zero is left out like an empty string. A notice with issued_at 0 encodes without that member
    // and decodes back to 0.
    if (v != 0) o.emplace_back(std::string(name), json::Value::Int(v));
  };
  str("portal_url", n.PortalURL);
  str("front_url", n.FrontURL);
  str("control_url", n.ControlURL);
  str("recommended_version", n.RecommendedVersion);
  str("critical_version", n.CriticalVersion);
  str("reason", n.Reason);
  str("action", n.Action);
  str("identity_id", n.IdentityID);
  str("install_id", n.InstallID);
  num("device_limit", n.DeviceLimit);
  num("issued_at", n.IssuedAt);
  str("sig", n.Sig);
  return json::Write(json::Value::MakeObject(std::move(o)), {.escape_html = true});
}

base::Result<std::string> CanonicalNoticePayload(std::string_view raw) {
  base::Result<json::Value> doc = json::Parse(raw);
  if (!doc) return doc.error();
  if (!doc->is_null() && !doc->is_object()) {
    return base::Error::Msg("service notice is not a JSON object");
  }
  if (doc->is_object()) {
    json::Object& members = doc->as_object();
    // Every member named exactly "sig" is removed. "SIG" and other spellings stay in the signed
    // bytes.
    std::erase_if(members, [](const auto& m) { return m.first == "sig"; });
  }
  std::string out(kNoticePrefix);
  out += json::WriteCanonical(*doc);
  return out;
}

base::Result<ServiceNotice> VerifyServiceNotice(std::string_view raw, const PublicKey& key) {
  base::Result<ServiceNotice> notice = DecodeServiceNotice(raw);
  if (!notice) return notice.error();
  if (notice->Sig.empty()) return base::Error::Msg("service notice has no signature");
  base::Result<crypto::Bytes> sig = crypto::Base64Decode(notice->Sig);
  if (!sig) return sig.error().Wrapf("service notice signature is not base64: %w");
  // The payload comes from raw, not from the decoded record. Members the record drops, such as
  // unknown ones, stay covered by the signature.
  base::Result<std::string> payload = CanonicalNoticePayload(raw);
  if (!payload) return payload.error();
  if (!crypto::Ed25519Verify(key, *payload, *sig)) {
    return base::Error::Msg("service notice signature invalid");
  }
  return notice;
}

}  // namespace bundle
