/*
 * Parses the text form of a pin and checks certificate keys against a PinSet. ParsePin splits the
 * text into white-space fields, reads the first three as integer literals with LeadingInt, insists
 * on 3 1 1, then lower-cases and hex-checks the digest; NewPinSet runs it over a list and drops
 * the rejects. Matches hashes the presented SPKI with SpkiDigest and compares the result against
 * every entry without stopping early.
 */
#include "altls/pins/pin.h"

#include <optional>

#include "base/strings.h"
#include "platform/crypto/crypto.h"

namespace altls {
namespace {

constexpr int kUsageEndEntity = 3;  // certificate usage: the end-entity certificate itself
constexpr int kSelectorSpki = 1;    // selector: its SubjectPublicKeyInfo
constexpr int kMatchSha256 = 1;     // matching type: SHA-256
constexpr std::size_t kDigestBytes = 32;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits on runs of white space, so leading, trailing and repeated separators produce no empty
// fields: " 3  1\t1 x " gives four fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 exceeds every base, so a non-digit always ends the digit loop.
  return 99;
}

// Reads an integer literal from the start of `field`: an optional sign, then 0x/0o/0b or a
// leading 0 for octal, then digits; whatever follows the number is ignored. Nothing when the
// field does not begin with a number or the number does not fit.
std::optional<long long> LeadingInt(std::string_view field) {
  std::size_t i = 0;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  int base = 10;
  if (i + 1 < field.size() && field[i] == '0') {
    // OR-ing with 0x20 lower-cases an ASCII letter, so "0X" and "0x" both select base 16.
    const char p = static_cast<char>(field[i + 1] | 0x20);
    const int want = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    // A prefix counts only when a valid digit follows it. "0x1f" is 31, but "0x" and "0xg" fall
    // through and read as 0, because 'x' is not an octal digit. "010" is octal 8, while "09" stays
    // decimal 9.
    if (want != 0 && i + 2 < field.size() && DigitValue(field[i + 2]) < want) {
      base = want;
      i += 2;
    } else if (DigitValue(field[i + 1]) < 8) {
      base = 8;
      i += 1;
    }
  }
  const std::size_t first = i;
  long long value = 0;
  while (i < field.size() && DigitValue(field[i]) < base) {
    // Stops before value * base + digit could exceed LLONG_MAX. The value is built as a positive
    // number and negated at the end.
    if (value > (LLONG_MAX - DigitValue(field[i])) / base) return std::nullopt;
    value = value * base + DigitValue(field[i]);
    ++i;
  }
  if (i == first) return std::nullopt;
  return negative ? -value : value;
}

base::Error NotAPin(const std::string& detail) {
  return base::Error(ErrNotAPin).Wrapf("%w: " + detail);
}

}  // namespace

base::Result<std::string> ParsePin(std::string_view text) {
  const std::vector<std::string_view> fields = Fields(text);
  if (fields.size() != 4) {
    return NotAPin("expected 4 fields, got " + std::to_string(fields.size()));
  }
  long long numbers[3] = {0, 0, 0};
  static constexpr const char* kNames[3] = {"usage", "selector", "matching type"};
  for (int i = 0; i < 3; ++i) {
    const std::optional<long long> n = LeadingInt(fields[static_cast<std::size_t>(i)]);
    if (!n) {
      return NotAPin(std::string("non-numeric ") + kNames[i] + " " +
                     base::Quote(fields[static_cast<std::size_t>(i)]));
    }
    numbers[i] = *n;
  }
  // Values are compared numerically, so "03", "+3" and "0x3" all pass as 3, and trailing text such
  // as in "3abc" is ignored.
  if (numbers[0] != kUsageEndEntity || numbers[1] != kSelectorSpki || numbers[2] != kMatchSha256) {
    return NotAPin("expected 3 1 1, got " + std::to_string(numbers[0]) + " " +
                   std::to_string(numbers[1]) + " " + std::to_string(numbers[2]));
  }
  // Lower-cased first so that the returned digest compares equal to SpkiDigest's lower-case
  // output.
  std::string digest = base::AsciiLower(fields[3]);
  const std::optional<platform::crypto::Bytes> raw = platform::crypto::HexDecode(digest);
  if (!raw) return NotAPin("digest is not hex");
  // 32 bytes, which is exactly 64 hex characters.
  if (raw->size() != kDigestBytes) {
    return NotAPin("digest is " + std::to_string(raw->size()) + " bytes, want " +
                   std::to_string(kDigestBytes));
  }
  return digest;
}

std::string SpkiDigest(std::span<const std::uint8_t> spki) {
  const std::array<std::uint8_t, 32> sum = platform::crypto::Sha256(
      std::string_view(reinterpret_cast<const char*>(spki.data()), spki.size()));
  return platform::crypto::HexEncode(sum);
}

bool PinSet::Matches(std::span<const std::uint8_t> spki) const {
  const std::string digest = SpkiDigest(spki);
  unsigned matched = 0;
  for (const std::string& entry : Digests) {
    // Entries built by ParsePin are always 64 characters, the same as the digest, so none of them
    // is skipped here.
    if (entry.size() != digest.size()) continue;
    unsigned diff = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) {
      diff |= static_cast<unsigned char>(entry[i] ^ digest[i]);
    }
    // 1 when diff is 0, without a branch on the bytes.
    matched |= ((diff | (0u - diff)) >> (sizeof(unsigned) * 8 - 1)) ^ 1u;
  }
  return matched != 0;
}

std::string PinSet::String() const {
  std::string out;
  for (std::size_t i = 0; i < Digests.size(); ++i) {
    if (i > 0) out += ", ";
    out += Digests[i];
  }
  return out;
}

PinSet NewPinSet(const std::vector<std::string>& texts) {
  PinSet set;
  for (const std::string& text : texts) {
    // Only the lower-cased digest is kept, so the same pin written in different case becomes
    // duplicate entries.
    if (base::Result<std::string> digest = ParsePin(text)) set.Digests.push_back(*digest);
  }
  return set;
}

}  // namespace altls
