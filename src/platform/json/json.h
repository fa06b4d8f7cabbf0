#pragma once
// JSON values, a strict reader and the writers whose output is signed or shown to users.
//
// Reading is done by RapidJSON; numbers are kept as their exact source text so that signed
// payloads can reproduce them byte for byte. The writers are ours because their output rules are
// exact: sorted members at every depth for canonical payloads, a switchable escaping of "<", ">"
// and "&", compact or two-space indented output.
// Thread-compatible: a Value is a plain value type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace platform::json {

class Value;
using Array = std::vector<Value>;
// Members in the order they were added (or read). The reader keeps one member per name: a later
// duplicate replaces the earlier value in place.
using Object = std::vector<std::pair<std::string, Value>>;

// kRaw holds already valid JSON text that is written back as it stands, less insignificant white
// space (see Compact); it is how a member kept "exactly as received" travels through a record.
enum class Type { kNull, kBool, kNumber, kString, kArray, kObject, kRaw };

class Value {
 public:
  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // `text` must be a valid JSON number; it is written back exactly as given.
  static Value Number(std::string text);
  static Value Int(std::int64_t n);
  // Shortest text that reads back as `d` (see FormatDouble).
  static Value Double(double d);
  static Value String(std::string s);
  static Value MakeArray(Array a = {});
  static Value MakeObject(Object o = {});
  // REQUIRES: `text` is one valid JSON value (e.g. taken from RawMember).
  static Value Raw(std::string text);

  Type type() const;
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }
  bool is_raw() const { return type() == Type::kRaw; }

  // REQUIRES: the matching type.
  bool as_bool() const;
  const std::string& number_text() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();
  const std::string& raw_text() const;

  // Object member lookup; nullptr when this is not an object or has no such member.
  const Value* Find(std::string_view key) const;
  // REQUIRES: is_object(). Replaces an existing member in place or appends a new one.
  void Set(std::string key, Value v);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  struct RawText {
    std::string text;
    friend bool operator==(const RawText&, const RawText&) = default;
  };
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object, RawText> v_;
};

// Parses exactly one JSON value. White space may surround it; anything else after it is an error,
// as are nesting deeper than kMaxDepth and invalid JSON. Strings keep their bytes as decoded
// (escapes resolved); bytes that are not valid UTF-8 are kept and dealt with by the writers.
// Also refused: an escaped UTF-16 surrogate without its other half, and a number beyond the range
// of a double (such as 1e400). Errors read "invalid json at offset N: what" or
// "invalid json: empty input".
inline constexpr int kMaxDepth = 512;
base::Result<Value> Parse(std::string_view text);

// The exact source text of the value of member `name` of the top-level object in `text`, or
// nullopt when `text` is not a valid JSON object or has no such member. With duplicate names the
// last one counts, as in Parse. Used to keep a member byte for byte as it was received.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name);

// Removes insignificant white space from valid JSON text and leaves every other byte as it is
// (string escapes, number text and member order included). With escape_html, "<", ">" and "&"
// inside strings become \u003c, \u003e, \u0026, and U+2028/U+2029 become \u2028/\u2029.
// REQUIRES: `text` is valid JSON.
std::string Compact(std::string_view text, bool escape_html);

// Number conversions with the decoding rules of our records.
// ToInt64: the value must be a JSON number written as an integer (no fraction, no exponent)
// that fits in 64 bits. ToDouble: any JSON number, rounded to the nearest double.
base::Result<std::int64_t> ToInt64(const Value& v);
base::Result<double> ToDouble(const Value& v);

// The shortest decimal text that reads back as `d`: plain notation when |d| is 0 or lies in
// [1e-6, 1e21), otherwise exponent notation with an explicit sign and no leading zeros in the
// exponent (1e+21, 1.5e-7). REQUIRES: d is finite.
std::string FormatDouble(double d);

struct WriteOptions {
  // Write every object's members in ascending byte order of their names, at every depth.
  bool sort_keys = false;
  // Also write "<", ">" and "&" as \u003c, \u003e, \u0026.
  bool escape_html = false;
  // 0: compact, no white space at all. N > 0: N spaces per level, members and elements on lines
  // of their own, ": " after names; empty arrays and objects stay "[]" and "{}".
  int indent = 0;
};

// Strings are escaped as: \" \\ \b \f \n \r \t; other bytes below 0x20 as \u00xx (lower-case
// hex); U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of valid UTF-8 as
// \ufffd; everything else (0x7F and other non-ASCII included) unchanged. Numbers are written as
// their held text. Raw values are written as Compact(text, escape_html) whatever sort_keys says
// (indented output indents them like any other value).
std::string Write(const Value& v, const WriteOptions& options = {});

// The canonical form of signed payloads: sorted members, compact, "<", ">", "&" unescaped.
inline std::string WriteCanonical(const Value& v) { return Write(v, {.sort_keys = true}); }

}  // namespace platform::json
