#pragma once
// Strict reading of the document's JSON objects into option fields, for the decoders of this
// module and of any type added to a Registry (registry.h).
//
// Every error names the JSON path of the offending element first: "outbounds[2].tls.utls",
// "route.rules[1].port[0]". Thread-compatible.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/option/options.h"
#include "platform/json/json.h"

namespace engine::option {

// "path: what", or just "what" for the document itself (empty path).
base::Error ErrorAt(std::string_view path, std::string_view what);

// `s` as it is when it is plain printable ASCII, otherwise quoted, so that a value placed at the
// end of an error message cannot carry control bytes to a terminal.
std::string Printable(std::string_view s);

// One or more decimal numbers, each with a unit ns, us, ms, s, m, h or d ("3m", "1h30m",
// "1.5s"), or "0". No sign, no space. nullopt when malformed or beyond the range of Duration.
std::optional<Duration> ParseDuration(std::string_view s);

// A literal IPv4 or IPv6 address (an IPv6 zone is allowed); never a host name.
std::optional<IpAddress> ParseIpAddress(std::string_view s);

// "address/bits" with a literal address without zone and bits in decimal within the family's
// width. Host bits are kept.
std::optional<Prefix> ParsePrefix(std::string_view s);

// Reads the members of one JSON object. Each getter marks its key as defined for this object;
// Finish then refuses any member no getter asked for ("unknown field \"x\""). An absent or null
// member leaves the field as it is (absent and zero mean the same). Only the first error is kept;
// after it, getters do nothing.
class ObjectReader {
 public:
  // `path` is the JSON path of `value`, "" for the document. A null value reads as an empty
  // object; any other non-object records "expected an object".
  ObjectReader(const platform::json::Value& value, std::string path);

  const std::string& path() const { return path_; }
  bool ok() const { return !error_.has_value(); }
  // The path of member `key` of this object.
  std::string PathOf(std::string_view key) const;

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  // Integers from 0 to 65535 ("expected an integer 0-65535").
  void Port(std::string_view key, std::uint16_t& out);
  void Uint16(std::string_view key, std::uint16_t& out);
  void Uint32(std::string_view key, std::uint32_t& out);
  void OptionalUint32(std::string_view key, std::optional<std::uint32_t>& out);
  void DurationValue(std::string_view key, Duration& out);
  // Lists of strings or ports; a single scalar is a one-element list.
  void Strings(std::string_view key, std::vector<std::string>& out);
  void Ports(std::string_view key, std::vector<std::uint16_t>& out);
  // "" reads as absent.
  void Address(std::string_view key, std::optional<IpAddress>& out);
  void PrefixValue(std::string_view key, std::optional<Prefix>& out);
  void Prefixes(std::string_view key, std::vector<Prefix>& out);

  // Reads the nested object at `key` with decode(ObjectReader&) and checks it for unknown
  // members.
  template <typename Decode>
  void Object(std::string_view key, Decode&& decode) {
    const platform::json::Value* v = Get(key);
    if (v == nullptr) return;
    ObjectReader inner(*v, PathOf(key));
    decode(inner);
    if (base::Result<void> r = inner.Finish(); !r) Fail(r.error());
  }

  // For objects whose member names are data (such as header maps): marks every member as
  // defined and calls each(name, value) for each one that is not null, in document order.
  template <typename Each>
  void Members(Each&& each) {
    if (error_ || object_ == nullptr) return;
    for (std::size_t i = 0; i < object_->size() && ok(); ++i) {
      used_[i] = true;
      if (!(*object_)[i].second.is_null()) each((*object_)[i].first, (*object_)[i].second);
    }
  }

  // The member for decoding by the caller, marked as defined; nullptr when absent, null, or
  // after an error.
  const platform::json::Value* Get(std::string_view key);
  // Records `error` unless an earlier one is held.
  void Fail(base::Error error);
  // Records "path-of-key: what".
  void FailAt(std::string_view key, std::string_view what);

  // The first error; otherwise the first member (in document order) that no getter asked for.
  base::Result<void> Finish() const;

 private:
  const platform::json::Object* object_ = nullptr;
  std::vector<bool> used_;
  std::string path_;
  std::optional<base::Error> error_;
};

// Element readers with the same rules, for values that are not object members (list elements).
// Each returns the error "path: expected ..." on a wrong value.
base::Result<std::string> StringAt(const platform::json::Value& v, std::string_view path);
// A string, or a list of strings (elements named "path[i]" in errors).
base::Result<std::vector<std::string>> StringsAt(const platform::json::Value& v,
                                                 std::string_view path);
base::Result<std::uint64_t> UintAt(const platform::json::Value& v, std::string_view path,
                                   std::uint64_t max);

}  // namespace engine::option
