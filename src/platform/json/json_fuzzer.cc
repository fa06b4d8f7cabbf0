// Reads arbitrary bytes as JSON. Whatever reads must write in every mode and read back to the
// same value, and the raw-text helpers must agree with the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace {

using platform::json::Value;
using platform::json::WriteOptions;

void Check(bool ok) {
  if (!ok) std::abort();
}

Value MustParse(std::string_view text) {
  auto v = platform::json::Parse(text);
  Check(bool(v));
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::json::Parse(text);
  if (!parsed) {
    Check(!platform::json::RawMember(text, "a"));
    return 0;
  }
  const Value& v1 = *parsed;

  // The first write replaces invalid UTF-8 with U+FFFD; from then on writing and reading are
  // exact inverses.
  const std::string w1 = platform::json::Write(v1);
  const Value v2 = MustParse(w1);
  const std::string w2 = platform::json::Write(v2);
  if (w1.find("\\ufffd") == std::string::npos) Check(v2 == v1 && w2 == w1);
  for (const WriteOptions& options : {WriteOptions{}, WriteOptions{.escape_html = true},
                                      WriteOptions{.indent = 2}, WriteOptions{.indent = 1}}) {
    const std::string w = platform::json::Write(v2, options);
    Check(MustParse(w) == v2);
    if (options.indent == 0) Check(platform::json::Compact(w, false) == w);
  }
  Check(platform::json::Write(MustParse(w2)) == w2);

  const std::string canonical = platform::json::WriteCanonical(v2);
  Check(platform::json::WriteCanonical(MustParse(canonical)) == canonical);
  const std::string sorted_indented =
      platform::json::Write(v2, {.sort_keys = true, .escape_html = true, .indent = 3});
  Check(platform::json::WriteCanonical(MustParse(sorted_indented)) == canonical);

  // Compacting the input, with or without HTML escapes, and carrying it as a raw value keep
  // the value.
  Check(MustParse(platform::json::Compact(text, false)) == v1);
  Check(MustParse(platform::json::Compact(text, true)) == v1);
  Check(MustParse(platform::json::Write(Value::Raw(std::string(text)), {.indent = 2})) == v1);

  // Each top-level member's raw text reads as that member's value.
  if (v1.is_object()) {
    int checked = 0;
    for (const auto& [name, value] : v1.as_object()) {
      if (++checked > 8) break;
      auto raw = platform::json::RawMember(text, name);
      Check(raw.has_value());
      Check(raw->data() >= text.data() && raw->data() + raw->size() <= text.data() + text.size());
      Check(MustParse(*raw) == value);
    }
  } else {
    Check(!platform::json::RawMember(text, ""));
  }
  return 0;
}
