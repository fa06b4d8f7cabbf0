/*
 * Turns JSON option values into typed fields, and reports each failure with the JSON path of the
 * bad element. An ObjectReader walks one object. Each getter looks up its key through Get, which
 * marks that member as used, then converts the value with StringAt, StringsAt or UintAt, or with
 * ParseDuration, ParseIpAddress or ParsePrefix, and writes the field only when the conversion
 * succeeds. Failures go through Fail, which keeps the first error and turns later getters into
 * no-ops. Finish must run after all getters so that unmarked members come out as unknown fields.
 */
#include "engine/option/reader.h"

#include <limits>

#include "base/strings.h"

namespace engine::option {

namespace json = platform::json;

namespace {

// The largest nanosecond count Duration can hold, as an unsigned value so the range checks in
// ParseDuration compare without sign conversion; every partial value and running total is kept at
// or below it.
constexpr std::uint64_t kMaxDuration =
    static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max());

// Nanoseconds per unit. Units match exactly and case-sensitively, so "M" or an empty unit gives
// nullopt; the largest unit, "d", is 86400e9 and fits easily in 64 bits.
std::optional<std::uint64_t> DurationUnit(std::string_view unit) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (unit == "ns") return 1;
  if (unit == "us") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return kSecond;
  if (unit == "m") return 60 * kSecond;
  if (unit == "h") return 3600 * kSecond;
  if (unit == "d") return 86400 * kSecond;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, no leading zero except "0" itself.
std::optional<int> ParseBits(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The single message for every UintAt failure; for example, a max of 65535 gives "expected an
// integer 0-65535".
std::string PortRange(std::uint64_t max) { return "expected an integer 0-" + std::to_string(max); }

}  // namespace

base::Error ErrorAt(std::string_view path, std::string_view what) {
  if (path.empty()) return base::Error::Msg(std::string(what));
  return base::Error::Msg(std::string(path) + ": " + std::string(what));
}

std::string Printable(std::string_view s) {
  for (char c : s) {
    // Bytes above 0x7e are caught by one of the two tests whether char is signed (such bytes are
    // negative) or unsigned.
    if (c < 0x20 || c > 0x7e) return base::Quote(s);
  }
  // An empty value is quoted too, so the message shows "" instead of ending in nothing.
  if (s.empty()) return base::Quote(s);
  return std::string(s);
}

std::optional<Duration> ParseDuration(std::string_view s) {
  // "0" is the only text accepted without a unit; "00" goes through the loop and fails for lack of
  // one.
  if (s == "0") return Duration{0};
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    // The whole part; more digits than fit are refused below by the range checks.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Stops before whole*10 could overflow. A last digit that pushes whole just past
      // kMaxDuration is caught by the unit check below, whose divisor is at least 1.
      if (whole > kMaxDuration / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    bool digits = i > 0;
    // The fraction; digits beyond what a 64-bit scale can hold are dropped.
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const std::size_t start = i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        // After 18 digits, scale is 10^18 and fails this test, so fraction stays below scale and
        // neither value overflows; later digits are still consumed but ignored.
        if (scale <= std::numeric_limits<std::uint64_t>::max() / 10 / 10) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      digits = digits || i > start;
    }
    // A number needs at least one digit on either side of the point: "1.m" and ".5m" pass, while
    // ".s" and "m" fail.
    if (!digits) return std::nullopt;
    std::size_t unit_end = i;
    while (unit_end < s.size() && s[unit_end] != '.' && !IsDigit(s[unit_end])) ++unit_end;
    const std::optional<std::uint64_t> unit = DurationUnit(s.substr(i, unit_end - i));
    if (!unit) return std::nullopt;
    if (whole > kMaxDuration / *unit) return std::nullopt;
    std::uint64_t value = whole * *unit;
    // The fraction is scaled to the unit in floating point and truncated. For "1.5s", fraction is
    // 5 and scale is 10, so extra is 5*(1e9/10) = 500000000 and value becomes 1500000000 ns.
    if (fraction > 0) {
      const auto extra =
          static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(*unit) / static_cast<double>(scale)));
      if (extra > kMaxDuration - value) return std::nullopt;
      value += extra;
    }
    // Each part gets its own range check before it is added. A sum such as
    // "106751d23h47m16s854ms775us808ns", which lands one past kMaxDuration, is refused even though
    // every part fits on its own.
    if (value > kMaxDuration - total) return std::nullopt;
    total += value;
    s.remove_prefix(unit_end);
  }
  return Duration{static_cast<Duration::rep>(total)};
}

std::optional<IpAddress> ParseIpAddress(std::string_view s) {
  // The address parser reads a C string: an embedded NUL would cut the text short.
  if (s.empty() || s.find('\0') != std::string_view::npos) return std::nullopt;
  const std::size_t zone = s.find('%');
  if (zone != std::string_view::npos && (zone + 1 == s.size() || s.find(':') == s.npos)) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  const std::string text(s);
  // make_address reports failure through ec rather than throwing.
  IpAddress address = boost::asio::ip::make_address(text.c_str(), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<Prefix> ParsePrefix(std::string_view s) {
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr_text = s.substr(0, slash);
  // A zoned address is refused here, although ParseIpAddress alone would accept "fe80::1%1".
  if (addr_text.find('%') != std::string_view::npos) return std::nullopt;
  std::optional<IpAddress> address = ParseIpAddress(addr_text);
  std::optional<int> bits = ParseBits(s.substr(slash + 1));
  if (!address || !bits) return std::nullopt;
  // Bits may equal the full width, as in "::/128", but one more (33 or 129) is refused.
  if (*bits > (address->is_v4() ? 32 : 128)) return std::nullopt;
  return Prefix{*address, *bits};
}

// A null value leaves object_ null with no error, so getters find nothing and Finish succeeds.
// used_ holds one flag per member, in document order.
ObjectReader::ObjectReader(const json::Value& value, std::string path) : path_(std::move(path)) {
  if (value.is_object()) {
    object_ = &value.as_object();
    used_.assign(object_->size(), false);
  } else if (!value.is_null()) {
    error_ = ErrorAt(path_, "expected an object");
  }
}

std::string ObjectReader::PathOf(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return path_ + "." + std::string(key);
}

// The scan stops at the first member named key, so a duplicate later in the object is never marked
// and Finish reports it as an unknown field. A null member is marked but returned as nullptr, so
// getters treat it as absent.
const json::Value* ObjectReader::Get(std::string_view key) {
  if (error_ || object_ == nullptr) return nullptr;
  for (std::size_t i = 0; i < object_->size(); ++i) {
    if ((*object_)[i].first != key) continue;
    used_[i] = true;
    const json::Value& v = (*object_)[i].second;
    return v.is_null() ? nullptr : &v;
  }
  return nullptr;
}

void ObjectReader::Fail(base::Error error) {
  if (!error_) error_ = std::move(error);
}

void ObjectReader::FailAt(std::string_view key, std::string_view what) {
  Fail(ErrorAt(PathOf(key), what));
}

base::Result<void> ObjectReader::Finish() const {
  if (error_) return *error_;
  if (object_ == nullptr) return {};
  for (std::size_t i = 0; i < object_->size(); ++i) {
    if (!used_[i]) return ErrorAt(path_, "unknown field " + base::Quote((*object_)[i].first));
  }
  return {};
}

// Null reads as the empty string, so a null list element becomes "".
base::Result<std::string> StringAt(const json::Value& v, std::string_view path) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return ErrorAt(path, "expected a string");
  return v.as_string();
}

base::Result<std::vector<std::string>> StringsAt(const json::Value& v, std::string_view path) {
  std::vector<std::string> list;
  // A lone value, null included, becomes a one-element list. Array elements get an indexed path
  // such as "alpn[1]" in errors, and the first bad element ends the read.
  if (!v.is_array()) {
    base::Result<std::string> s = StringAt(v, path);
    if (!s) return s.error();
    list.push_back(std::move(*s));
    return list;
  }
  for (std::size_t i = 0; i < v.as_array().size(); ++i) {
    base::Result<std::string> s =
        StringAt(v.as_array()[i], std::string(path) + "[" + std::to_string(i) + "]");
    if (!s) return s.error();
    list.push_back(std::move(*s));
  }
  return list;
}

base::Result<std::uint64_t> UintAt(const json::Value& v, std::string_view path, std::uint64_t max) {
  // Null reads as 0. A non-number, a failed conversion, a negative value or one above max all give
  // the same range message; a port of 70000, for example, fails the max check.
  if (v.is_null()) return std::uint64_t{0};
  if (!v.is_number()) return ErrorAt(path, PortRange(max));
  base::Result<std::int64_t> n = json::ToInt64(v);
  if (!n || *n < 0 || static_cast<std::uint64_t>(*n) > max) return ErrorAt(path, PortRange(max));
  return static_cast<std::uint64_t>(*n);
}

void ObjectReader::String(std::string_view key, std::string& out) {
  const json::Value* v = Get(key);
  if (v == nullptr) return;
  base::Result<std::string> s = StringAt(*v, PathOf(key));
  if (!s) return Fail(s.error());
  out = std::move(*s);
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  const json::Value* v = Get(key);
  if (v == nullptr) return;
  if (!v->is_bool()) return FailAt(key, "expected a boolean");
  out = v->as_bool();
}

void ObjectReader::Port(std::string_view key, std::uint16_t& out) { Uint16(key, out); }

void ObjectReader::Uint16(std::string_view key, std::uint16_t& out) {
  const json::Value* v = Get(key);
  if (v == nullptr) return;
  base::Result<std::uint64_t> n = UintAt(*v, PathOf(key), 65535);
  if (!n) return Fail(n.error());
  // The cast is lossless because UintAt has already capped the value at 65535.
  out = static_cast<std::uint16_t>(*n);
}

void ObjectReader::Uint32(std::string_view key, std::uint32_t& out) {
  // Reads through a local optional so out keeps its value when the key is absent or the read
  // fails.
  std::optional<std::uint32_t> n;
  OptionalUint32(key, n);
  if (n) out = *n;
}

void ObjectReader::OptionalUint32(std::string_view key, std::optional<std::uint32_t>& out) {
  const json::Value* v = Get(key);
  if (v == nullptr) return;
  base::Result<std::uint64_t> n =
      UintAt(*v, PathOf(key), std::numeric_limits<std::uint32_t>::max());
  if (!n) return Fail(n.error());
  out = static_cast<std::uint32_t>(*n);
}

void ObjectReader::DurationValue(std::string_view key, Duration& out) {
  const json::Value* v = Get(key);
  if (v == nullptr) return;
  if (!v->is_string()) return FailAt(key, "expected a duration string");
  // An empty duration string reads as absent and leaves out unchanged, whereas "0" sets it to
  // zero.
  if (v->as_string().empty()) return;
  std::optional<Duration> d = ParseDuration(v->as_string());
  if (!d) return FailAt(key, "invalid duration: " + base::Quote(v->as_string()));
  out = *d;
}

void ObjectReader::Strings(std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = Get(key);
  if (v == nullptr) return;
  base::Result<std::vector<std::string>> list = StringsAt(*v, PathOf(key));
  if (!list) return Fail(list.error());
  out = std::move(*list);
}

void ObjectReader::Ports(std::string_view key, std::vector<std::uint16_t>& out) {
  const json::Value* v = Get(key);
  if (v == nullptr) return;
  const std::string path = PathOf(key);
  // The list is built locally and assigned only after every element passes, so a failure leaves
  // out unchanged.
  std::vector<std::uint16_t> list;
  if (!v->is_array()) {
    base::Result<std::uint64_t> n = UintAt(*v, path, 65535);
    if (!n) return Fail(n.error());
    list.push_back(static_cast<std::uint16_t>(*n));
  } else {
    for (std::size_t i = 0; i < v->as_array().size(); ++i) {
      base::Result<std::uint64_t> n =
          UintAt(v->as_array()[i], path + "[" + std::to_string(i) + "]", 65535);
      if (!n) return Fail(n.error());
      list.push_back(static_cast<std::uint16_t>(*n));
    }
  }
  out = std::move(list);
}

void ObjectReader::Address(std::string_view key, std::optional<IpAddress>& out) {
  std::string text;
  String(key, text);
  // Empty text covers an absent key, a null or "" value, and a failed String read whose error is
  // already recorded.
  if (text.empty()) return;
  std::optional<IpAddress> address = ParseIpAddress(text);
  if (!address) return FailAt(key, "invalid IP address: " + base::Quote(text));
  out = *address;
}

void ObjectReader::PrefixValue(std::string_view key, std::optional<Prefix>& out) {
  std::string text;
  String(key, text);
  if (text.empty()) return;
  std::optional<Prefix> prefix = ParsePrefix(text);
  if (!prefix) return FailAt(key, "invalid prefix: " + base::Quote(text));
  out = *prefix;
}

void ObjectReader::Prefixes(std::string_view key, std::vector<Prefix>& out) {
  const json::Value* v = Get(key);
  if (v == nullptr) return;
  const std::string path = PathOf(key);
  base::Result<std::vector<std::string>> texts = StringsAt(*v, path);
  if (!texts) return Fail(texts.error());
  std::vector<Prefix> list;
  for (std::size_t i = 0; i < texts->size(); ++i) {
    std::optional<Prefix> prefix = ParsePrefix((*texts)[i]);
    if (!prefix) {
      // The index appears in the path only when the member was an array; a single string is
      // reported at the key's own path.
      const std::string at = v->is_array() ? path + "[" + std::to_string(i) + "]" : path;
      return Fail(ErrorAt(at, "invalid prefix: " + base::Quote((*texts)[i])));
    }
    list.push_back(*prefix);
  }
  out = std::move(list);
}

}  // namespace engine::option
