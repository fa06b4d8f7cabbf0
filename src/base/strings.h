#pragma once
// Small text helpers shared by every module. Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Removes leading and trailing white space (space, tab, line feed, carriage return, vertical tab,
// form feed, and the Unicode spaces U+0085 and U+00A0).
std::string_view TrimSpace(std::string_view s);

// Parses a base-10 signed 64-bit integer: an optional "+" or "-" followed by at least one digit
// and nothing else. No surrounding white space is accepted. Overflow fails.
std::optional<std::int64_t> ParseInt64(std::string_view s);

// Splits at every occurrence of `sep`; always returns at least one piece.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Quotes `s` in double quotes for messages: backslash escapes for quotes, backslashes and
// non-printable characters (\a \b \f \n \r \t \v, \xNN for bytes that are not valid UTF-8,
// \uNNNN or \UNNNNNNNN for other non-printable code points).
std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at the front of `s`. Returns the code point and its length, or
// {U+FFFD, 1} when the bytes are not valid UTF-8 (overlong forms and surrogates included).
struct Utf8Rune {
  char32_t rune;
  std::size_t size;
  bool valid;
};
Utf8Rune DecodeUtf8(std::string_view s);

// Appends the UTF-8 encoding of `rune` to `out`.
void AppendUtf8(std::string& out, char32_t rune);

// ASCII letters mapped to lower (upper) case; every other byte unchanged.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::span<const std::uint8_t> data);
std::string HexEncode(std::string_view bytes);
// A 16-bit value as four lower-case hexadecimal digits ("0a0a"), as TLS code points are shown.
std::string HexU16(std::uint16_t v);
// The bytes of an even-length hexadecimal text of either case; nothing for anything else.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

// The system's text for an errno value as it reads inside a message: "connection refused", with
// the first letter lowered unless the word is an abbreviation.
std::string ErrnoText(int err);

}  // namespace base
