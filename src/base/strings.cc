/*
 * Implements the shared text helpers: trimming of ASCII and two-byte Unicode spaces, strict
 * integer parsing, splitting, UTF-8 decoding and encoding, quoting for messages, ASCII case
 * mapping, hexadecimal conversion and errno text. Quote walks its input one decoded sequence at a
 * time, using DecodeUtf8 for validity and IsPrintable to decide what gets escaped. HexU16 and the
 * string overload both go through the span form of HexEncode. The functions keep no state between
 * calls.
 */
#include "base/strings.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace base {
namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the white space at the front of `s` (ASCII plus U+0085 and U+00A0), 0 if none.
std::size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(s[0]))) return 1;
  // U+0085 and U+00A0 are the two-byte sequences C2 85 and C2 A0, so checking the lead byte and
  // the byte after it is enough; any other non-ASCII byte stops the trim.
  if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
    return 2;
  }
  return 0;
}

// Mirrors SpaceAtFront at the end: the C2 lead byte is looked for one position before the last
// byte.
std::size_t SpaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(s.back()))) return 1;
  if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 &&
      (static_cast<unsigned char>(s.back()) == 0x85 ||
       static_cast<unsigned char>(s.back()) == 0xA0)) {
    return 2;
  }
  return 0;
}

// Printable in the sense of user-facing messages: not a control character, not a separator
// other than the plain space, not a replacement produced by bad bytes.
bool IsPrintable(char32_t r) {
  // Rejects C0 controls and DEL first, then the C1 range 0x80 to 0x9F, which contains U+0085.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD) return false;                     // soft hyphen
  if (r == 0x2028 || r == 0x2029) return false;    // line and paragraph separators
  if (r >= 0x200B && r <= 0x200F) return false;    // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;    // bidirectional embedding controls
  if (r >= 0x2066 && r <= 0x2069) return false;    // bidirectional isolates
  if (r == 0xFEFF) return false;                   // byte order mark
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  // A real U+FFFD in the input stays printable; bad bytes never reach this point, because Quote
  // handles invalid decodes before it calls IsPrintable.
  if (r >= 0xFFF0 && r <= 0xFFFF && r != 0xFFFD) return false;
  return true;
}

// Lower-case digit table indexed by a nibble from 0 to 15.
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Each SpaceAtFront or SpaceAtBack call removes one character, so the loops repeat until a
// non-space is reached; input made only of spaces ends as an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  // The sign is removed here because from_chars on an unsigned type accepts neither '+' nor '-'; a
  // second sign, as in "--1", therefore fails there.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Requiring end to reach the last byte rejects trailing text such as "5x", or "0x10", which
  // parses only the leading 0; values above 2^64 - 1 set ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // kMax + 1 is 9223372036854775808, the magnitude of INT64_MIN, which has no positive int64 to
    // negate, so it is returned directly.
    if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The pieces are views into `s` and live only as long as its storage; "a,,b" gives "a", "", "b",
// and "" gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

Utf8Rune DecodeUtf8(std::string_view s) {
  // Every failure reports a size of one byte, so a caller that advances by size moves on to the
  // very next byte.
  constexpr Utf8Rune kBad{0xFFFD, 1, false};
  if (s.empty()) return kBad;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t rune;
  char32_t min;
  // C0, C1 and F5 to FF fall through to kBad because they are not accepted as lead bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, rune = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, rune = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, rune = b0 & 0x07u, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() < need) return kBad;
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    rune = (rune << 6) | (b & 0x3Fu);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. Surrogates from D800
  // to DFFF, such as ED A0 80, and values above 0x10FFFF are refused too.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kBad;
  return {rune, need, true};
}

// The length follows the range: U+00E9 takes the two-byte path and becomes C3 A9.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const Utf8Rune r = DecodeUtf8(s);
    // Invalid sequences are escaped one byte per step as \xNN, so "\xed\xa0\x80" becomes three
    // escapes.
    if (!r.valid) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (r.rune == '"' || r.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.rune));
    } else if (IsPrintable(r.rune)) {
      // Printable characters are copied as their original bytes, not encoded again.
      out.append(s.substr(0, r.size));
    } else {
      switch (r.rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.rune < 0x80) {
            out += "\\x";
            out.push_back(kHex[r.rune >> 4]);
            out.push_back(kHex[r.rune & 0xF]);
          } else {
            const int digits = r.rune > 0xFFFF ? 8 : 4;
            out += digits == 8 ? "\\U" : "\\u";
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
              out.push_back(kHex[(r.rune >> shift) & 0xF]);
            }
          }
      }
    }
    // Moves on by the decoded length, which is 1 for an invalid byte.
    s.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Reading the chars as unsigned bytes makes a byte such as '\xff' print as "ff", not as a negative
// value.
std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// High byte first, so 0x0a0b gives "0a0b".
std::string HexU16(std::uint16_t v) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return HexEncode(bytes);
}

std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  // An odd length fails before any decoding, which guarantees that each loop step has a full pair.
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    // Any non-hex character, including a space or a sign, fails the whole text rather than being
    // skipped.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU variant: returns the text, in `buf` or a static string.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // Lowers the first letter only when the second letter is lower-case, so "Connection refused"
  // becomes "connection refused", while text starting with two capitals stays as it is.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace base
