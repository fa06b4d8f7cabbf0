/*
 * Reads JSON values into bundle records and writes the directory snapshot back out. Each
 * MemberReader method looks up a member and treats a missing or null one as absent, leaving the
 * field unchanged. Otherwise it converts the value through IntFrom or StringFrom and reports
 * errors through Fail. Callers run all their reads, then check status() once. Invalid UTF-8 in
 * strings is repaired rather than rejected.
 */
#include "bundle/record_json.h"

#include <utility>

#include "base/strings.h"

namespace bundle::internal {

namespace json = platform::json;

namespace {

std::string_view TypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return "a boolean";
    case json::Type::kNumber:
      return "a number";
    case json::Type::kString:
      return "a string";
    case json::Type::kArray:
      return "an array";
    case json::Type::kObject:
      return "an object";
    // Any type not returned above, including raw JSON, reaches the text after the switch.
    case json::Type::kRaw:
      break;
  }
  return "raw JSON";
}

base::Error MemberError(std::string_view name, const base::Error& error) {
  return error.Wrap("member " + base::Quote(name));
}

}  // namespace

base::Error WrongType(std::string_view want, const json::Value& got) {
  return base::Error::Msg("expected " + std::string(want) + ", got " + std::string(TypeName(got)));
}

// Valid sequences are copied unchanged, and each invalid one becomes U+FFFD, so the original bytes
// cannot be recovered.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::Utf8Rune r = base::DecodeUtf8(s);
    if (r.valid) {
      out.append(s.substr(0, r.size));
    } else {
      base::AppendUtf8(out, U'\uFFFD');
    }
    s.remove_prefix(r.size);
  }
  return out;
}

base::Result<std::int64_t> IntFrom(const json::Value& v) {
  if (v.is_null()) return std::int64_t{0};
  if (!v.is_number()) return WrongType("an integer", v);
  // ToInt64 supplies the error for a non-integer number such as 1.7e9.
  return json::ToInt64(v);
}

base::Result<std::string> StringFrom(const json::Value& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return WrongType("a string", v);
  return ValidUtf8(v.as_string());
}

const json::Value* MemberReader::Get(std::string_view name) const {
  const json::Value* v = object_.Find(name);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

void MemberReader::Fail(std::string_view name, const base::Error& error) {
  // Only the first error is kept. Later reads still run and may still assign their fields.
  if (status_) status_ = MemberError(name, error);
}

base::Result<void> MemberReader::status() const { return status_; }

void MemberReader::Int(std::string_view name, std::int64_t& field) {
  const json::Value* v = Get(name);
  if (v == nullptr) return;
  base::Result<std::int64_t> n = IntFrom(*v);
  if (!n) return Fail(name, n.error());
  field = *n;
}

void MemberReader::String(std::string_view name, std::string& field) {
  const json::Value* v = Get(name);
  if (v == nullptr) return;
  base::Result<std::string> s = StringFrom(*v);
  if (!s) return Fail(name, s.error());
  field = std::move(*s);
}

void MemberReader::Bool(std::string_view name, bool& field) {
  const json::Value* v = Get(name);
  if (v == nullptr) return;
  if (!v->is_bool()) return Fail(name, WrongType("a boolean", *v));
  field = v->as_bool();
}

// The list is built in a local vector, so a bad element leaves field and given untouched. The
// error names the element by its index, which is out.size() at that point.
void MemberReader::Strings(std::string_view name, std::vector<std::string>& field, bool& given) {
  const json::Value* v = Get(name);
  if (v == nullptr) return;
  if (!v->is_array()) return Fail(name, WrongType("an array of strings", *v));
  std::vector<std::string> out;
  out.reserve(v->as_array().size());
  for (const json::Value& e : v->as_array()) {
    base::Result<std::string> s = StringFrom(e);
    if (!s) return Fail(name, s.error().Wrap("element " + std::to_string(out.size())));
    out.push_back(std::move(*s));
  }
  field = std::move(out);
  given = true;
}

void MemberReader::StringMap(std::string_view name, std::map<std::string, std::string>& field) {
  const json::Value* v = Get(name);
  if (v == nullptr) return;
  if (!v->is_object()) return Fail(name, WrongType("an object of strings", *v));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v->as_object()) {
    base::Result<std::string> s = StringFrom(value);
    if (!s) return Fail(name, s.error().Wrap("member " + base::Quote(key)));
    // Keys are repaired like values. If two keys become equal after repair, the later one
    // overwrites the earlier.
    out[ValidUtf8(key)] = std::move(*s);
  }
  field = std::move(out);
}

base::Result<DirectorySnapshot> SnapshotFromJson(const json::Value& v) {
  if (!v.is_object()) return WrongType("an object", v);
  DirectorySnapshot s;
  MemberReader r(v);
  bool given = false;
  r.String("active_signing_pubkey_b64", s.ActiveSigningPubkeyB64);
  r.Int("epoch", s.Epoch);
  // An empty list and a missing one both leave GatewayKeys empty, and the payload treats them
  // alike.
  r.Strings("gateway_keys", s.GatewayKeys, given);
  r.String("sig", s.Sig);
  if (base::Result<void> st = r.status(); !st) return st.error();
  return s;
}

json::Value SnapshotToJson(const DirectorySnapshot& snapshot) {
  json::Object o;
  o.emplace_back("active_signing_pubkey_b64", json::Value::String(snapshot.ActiveSigningPubkeyB64));
  o.emplace_back("epoch", json::Value::Int(snapshot.Epoch));
  // gateway_keys is omitted when empty, matching the payload's missing gateways line. Keys stay in
  // stored order, because only the payload sorts.
  if (!snapshot.GatewayKeys.empty()) {
    json::Array keys;
    for (const std::string& k : snapshot.GatewayKeys) keys.push_back(json::Value::String(k));
    o.emplace_back("gateway_keys", json::Value::MakeArray(std::move(keys)));
  }
  o.emplace_back("sig", json::Value::String(snapshot.Sig));
  return json::Value::MakeObject(std::move(o));
}

}  // namespace bundle::internal
