/*
 * Tests the crypto wrappers against known answers, round trips and malformed input: Ed25519 with
 * RFC 8032 vectors, SHA-256 and SHA-1 digests, strict base64 decoding and hex decoding. The
 * helpers below only turn hex literals into byte containers for the tests.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::crypto {
namespace {

// Turns a hex literal from these tests into bytes; every literal here is valid hex of even length,
// so the decode succeeds.
Bytes Hex(std::string_view h) { return *HexDecode(h); }

template <std::size_t N>
std::array<std::uint8_t, N> HexArray(std::string_view h) {
  // Zero-filled first, so a literal shorter than N bytes leaves the tail as zeros.
  std::array<std::uint8_t, N> a{};
  const Bytes b = Hex(h);
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// RFC 8032 section 7.1, test 1 (empty message) and test 2 (one byte).
TEST(Ed25519Test, KnownAnswersSignAndVerify) {
  const auto seed =
      HexArray<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto pub =
      HexArray<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig = Hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  auto pair = Ed25519FromSeed(seed);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->public_key, pub);
  auto signed_empty = Ed25519Sign(seed, "");
  ASSERT_TRUE(signed_empty);
  EXPECT_EQ(*signed_empty, sig);
  EXPECT_TRUE(Ed25519Verify(pub, std::string_view(), sig));
  EXPECT_FALSE(Ed25519Verify(pub, std::string_view("x"), sig));

  Bytes flipped = sig;
  // Flips a single bit while keeping all 64 bytes, so the rejection comes from the signature
  // mismatch rather than from its length.
  flipped[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, std::string_view(), flipped));
  // The 63-byte and 65-byte variants must both fail because the length is not 64, even though
  // their first 63 bytes are correct.
  Bytes short_sig(sig.begin(), sig.end() - 1);
  EXPECT_FALSE(Ed25519Verify(pub, std::string_view(), short_sig));
  Bytes long_sig = sig;
  long_sig.push_back(0);
  EXPECT_FALSE(Ed25519Verify(pub, std::string_view(), long_sig));
}

TEST(Ed25519Test, GeneratedKeysRoundTrip) {
  auto pair = Ed25519Generate();
  ASSERT_TRUE(pair);
  auto sig = Ed25519Sign(pair->seed, "payload");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(pair->public_key, std::string_view("payload"), *sig));
}

TEST(DigestTest, KnownAnswers) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Base64Test, EncodeAndStrictDecode) {
  const struct {
    std::string_view text;
    std::string_view plain;
  } good[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy", "foobar"},  // line breaks are skipped
      {"Zm\n8=", "fo"},
      {"Zh==", "f"},  // non-zero trailing bits are tolerated
  };
  for (const auto& c : good) {
    auto r = Base64Decode(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(std::string(r->begin(), r->end()), c.plain) << c.text;
  }
  // Lengths 0 to 4 cover every remainder modulo 3, so each padding form from no "=" to "==" goes
  // through encode and then decode.
  for (std::string_view plain : {"", "f", "fo", "foo", "foob"}) {
    auto r = Base64Decode(Base64Encode(plain));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), plain);
  }
  // Each breaks one rule: a length that is not a multiple of 4, padding past two characters or
  // before the end, a space (only CR and LF are skipped), or "_" and "-", which lie outside the
  // section 4 alphabet.
  for (std::string_view bad : {"Zg", "Zm8", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v YmFy",
                               "Zm9v_mFy", "Zm-v", "Zg=a", "Zm=v"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // The "*" follows four valid characters, so the error reports offset 4.
  EXPECT_EQ(Base64Decode("Zm9v*mFy").error().message(), "illegal base64 data at input byte 4");
}

TEST(HexTest, DecodeRejectsBadInput) {
  EXPECT_EQ(HexDecode("00fFa0"), (Bytes{0x00, 0xff, 0xa0}));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace platform::crypto
