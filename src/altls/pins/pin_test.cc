/*
 * Table-driven tests that pin down ParsePin's accepted spellings and exact refusal messages,
 * PinSet building and matching, hostOnly's normalisation, and how the error kinds keep their texts
 * through wrapping. Each table loop streams the failing input into the assertion message, so a
 * failure names its case.
 */
#include "altls/pins/pin.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"

namespace altls {
namespace {

// 64 hex characters, which is the 32-byte digest length ParsePin requires; cutting two characters
// gives the 31-byte refusal and appending "00" gives the 33-byte one.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The span borrows the argument's characters without copying, so the string must outlive the
// span's use.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ParsePin, AcceptsAndNormalises) {
  struct Case {
    std::string text;
  };
  std::string upper = kHex;
  // The cast to unsigned char keeps std::toupper defined for every byte; the upper-case copy shows
  // that ParsePin returns the digest in lower case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Fields may be split by any run of spaces or tabs, trailing white space is ignored, and only a
  // field's leading number is read, with base prefixes allowed.
  for (const std::string& text : {
           "3 1 1 " + kHex,
           "3 1 1 " + upper,
           "\t 3 \t\t1  1\t" + kHex + "  \n",
           "3abc 1 1 " + kHex,  // what follows the number inside a field is ignored
           "03 1 1 " + kHex,    // octal
           "0x3 0b1 0o1 " + kHex,
           "+3 1 1 " + kHex,
       }) {
    base::Result<std::string> digest = ParsePin(text);
    // ASSERT rather than EXPECT, so that *digest is never read from a failed result.
    ASSERT_TRUE(digest) << text << ": " << digest.error().message();
    EXPECT_EQ(*digest, kHex) << text;
  }
}

TEST(ParsePin, Refusals) {
  // Every refusal message is the ErrNotAPin text, then ": ", then the detail.
  const std::string w(ErrNotAPin.text);
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"3 1 " + kHex, w + ": expected 4 fields, got 3"},
      {"3 1 1 " + kHex + " x", w + ": expected 4 fields, got 5"},
      {"", w + ": expected 4 fields, got 0"},
      {"abc 1 1 " + kHex, w + ": non-numeric usage \"abc\""},
      {"3 x 1 " + kHex, w + ": non-numeric selector \"x\""},
      {"3 1 - " + kHex, w + ": non-numeric matching type \"-\""},
      {"3 0 1 " + kHex, w + ": expected 3 1 1, got 3 0 1"},
      {"2 1 1 " + kHex, w + ": expected 3 1 1, got 2 1 1"},
      {"3 1 2 " + kHex, w + ": expected 3 1 1, got 3 1 2"},
      {"-3 1 1 " + kHex, w + ": expected 3 1 1, got -3 1 1"},
      {"3 1 1 " + kHex.substr(2), w + ": digest is 31 bytes, want 32"},
      {"3 1 1 " + kHex + "00", w + ": digest is 33 bytes, want 32"},
      {"3 1 1 " + kHex.substr(1), w + ": digest is not hex"},
      {"3 1 1 " + kHex.substr(1) + "g", w + ": digest is not hex"},
      {"99999999999999999999 1 1 " + kHex, w + ": non-numeric usage \"99999999999999999999\""},
  };
  // "-3" parses as a number and is refused by its value, while a 20-digit usage is out of range
  // and is reported as non-numeric; a 63-character digest is refused as not hex rather than by its
  // length.
  for (const Case& c : cases) {
    base::Result<std::string> digest = ParsePin(c.text);
    ASSERT_FALSE(digest) << c.text;
    EXPECT_TRUE(digest.error().Is(ErrNotAPin)) << c.text;
    EXPECT_EQ(digest.error().message(), c.message);
    // A refusal must still be recognised as ErrNotAPin after another layer wraps it.
    EXPECT_TRUE(digest.error().Wrap("outer").Is(ErrNotAPin));
  }
}

TEST(PinSet, BuildsMatchesAndShows) {
  const std::string spki = "some subject public key info";
  // SpkiDigest is the lower-case hex SHA-256 of the key bytes, which makes it comparable with
  // kHex-style pins.
  const std::string digest = SpkiDigest(Bytes(spki));
  EXPECT_EQ(digest, platform::crypto::HexEncode(platform::crypto::Sha256(spki)));

  // Entries that do not parse are dropped, and duplicates are kept in their given order.
  PinSet set = NewPinSet({"3 1 1 " + kHex, "not a pin", "3 1 1 " + kHex});
  EXPECT_EQ(set.Digests, (std::vector<std::string>{kHex, kHex}));
  EXPECT_EQ(set.ttl.count(), 0);
  // String joins the digests with ", ", and an empty set gives "".
  EXPECT_EQ(set.String(), kHex + ", " + kHex);
  // kHex is not the digest of this key, so neither copy matches.
  EXPECT_FALSE(set.Matches(Bytes(spki)));

  // Only the last entry matches; a short entry in between is skipped without harm.
  set.Digests.push_back("abcd");
  set.Digests.push_back(digest);
  EXPECT_TRUE(set.Matches(Bytes(spki)));
  EXPECT_FALSE(set.Matches(Bytes("another key")));

  // An entry that differs only in its last character does not match.
  PinSet near;
  // Replaces only character 63 with a different hex digit, so length and prefix stay equal and
  // only exact comparison can tell the two apart.
  near.Digests.push_back(digest.substr(0, 63) + (digest[63] == '0' ? "1" : "0"));
  EXPECT_FALSE(near.Matches(Bytes(spki)));

  PinSet empty = NewPinSet({});
  EXPECT_TRUE(empty.Empty());
  EXPECT_FALSE(empty.Matches(Bytes(spki)));
  EXPECT_EQ(empty.String(), "");
  // Both "junk" and "" fail to parse, so nothing is kept.
  EXPECT_TRUE(NewPinSet({"junk", ""}).Empty());
}

TEST(HostOnly, Normalises) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Shop.VELN.", "shop.veln"},
      {"  shop.veln:8443 ", "shop.veln"},
      {"Shop.Veln.:443", "shop.veln"},
      {"[::1]:443", "::1"},
      {"::1", "::1"},
      {"[::1]", "[::1]"},
      {"host:", "host"},
      {"a.b..", "a.b."},
      {"   ", ""},
      {".", ""},
  };
  // hostOnly trims, lower-cases and removes one trailing dot and any port. A bare "::1" is not
  // split at its colons. "[::1]:443" loses both the port and the brackets, but "[::1]" with no
  // port keeps its brackets. "host:" loses an empty port, and "a.b.." loses only one dot.
  for (const Case& c : cases) EXPECT_EQ(hostOnly(c.in), c.out) << c.in;
}

TEST(ErrorKinds, KeepTheirTextsAndStayRecognisable) {
  // "%w" is replaced by the wrapped error's message, so the mismatch text is followed by the
  // detail in parentheses.
  const base::Error e = base::Error(ErrKeyMismatch).Wrapf("%w (presented a, pinned b)");
  EXPECT_EQ(e.message(),
            "the site presented a key that does not match the one published on-chain "
            "(presented a, pinned b)");
  EXPECT_TRUE(e.Wrap("bridge").Wrap("front").Is(ErrKeyMismatch));
  EXPECT_FALSE(e.Is(ErrNoPin));
  EXPECT_EQ(base::Error(ErrNotAPin).message(), "not an veln pin");
}

}  // namespace
}  // namespace altls
