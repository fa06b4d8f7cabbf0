/*
 * Tests the ML-KEM-768 functions against known-answer vectors read from a JSON file under
 * VELN_TEST_SOURCE_DIR, then checks the decapsulation key layout, random round trips, Encaps
 * determinism and the rejection of malformed inputs. ImplicitRejectionSecret recomputes J(z || c)
 * with OpenSSL's SHAKE256, so every rejected ciphertext is checked against a separate computation
 * rather than against the code under test. All keys except those in the random round trip come
 * from fixed 64-byte seeds through KeyPairFromSeed.
 */
#include "engine/tls/mlkem/mlkem.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>

namespace engine::tls::mlkem {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each pair of hex digits becomes one byte, and a trailing odd digit is dropped because the loop
// needs i + 1 < size; for example, "abc" gives {0xab}.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
Bytes ToBytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// J(z || c) = SHAKE256(z || c, 32 bytes): the secret a rejected ciphertext must yield.
Bytes ImplicitRejectionSecret(std::span<const std::uint8_t> z, std::span<const std::uint8_t> c) {
  Bytes in(z.begin(), z.end());
  in.insert(in.end(), c.begin(), c.end());
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

struct Vector {
  Bytes seed_d_z, encapsulation_key, ciphertext, shared_secret, tampered_ciphertext,
      tampered_shared_secret;
};

// Returns an empty list after recording a failure when the variable is unset or the JSON has no
// "cases", so KnownAnswerVectors then stops at its count assertion.
std::vector<Vector> LoadVectors() {
  const char* root = std::getenv("VELN_TEST_SOURCE_DIR");
  if (root == nullptr) {
    ADD_FAILURE() << "VELN_TEST_SOURCE_DIR is not set";
    return {};
  }
  std::ifstream file(std::string(root) + "/src/engine/tls/mlkem/testdata/mlkem768.json");
  std::stringstream text;
  text << file.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("cases")) {
    ADD_FAILURE() << "cannot read mlkem768.json";
    return {};
  }
  std::vector<Vector> out;
  for (const auto& c : doc["cases"].GetArray()) {
    auto field = [&](const char* name) { return FromHex(c[name].GetString()); };
    out.push_back({field("seed_d_z"), field("encapsulation_key"), field("ciphertext"),
                   field("shared_secret"), field("tampered_ciphertext"),
                   field("tampered_shared_secret")});
  }
  return out;
}

// The first 32 seed bytes are d and the next 32 are z, so the seed must hold at least 64 bytes. If
// KeyGen fails, a zeroed KeyPair is returned so the calling test can still report its own checks.
KeyPair KeyPairFromSeed(const Bytes& seed) {
  auto kp = KeyGen(std::span<const std::uint8_t, 32>(seed.data(), 32),
                   std::span<const std::uint8_t, 32>(seed.data() + 32, 32));
  EXPECT_TRUE(kp.has_value());
  return kp ? *kp : KeyPair{};
}

TEST(MlkemTest, KnownAnswerVectors) {
  const std::vector<Vector> vectors = LoadVectors();
  ASSERT_EQ(vectors.size(), 3u);
  for (const Vector& v : vectors) {
    ASSERT_EQ(v.seed_d_z.size(), 64u);
    const KeyPair kp = KeyPairFromSeed(v.seed_d_z);
    EXPECT_EQ(ToBytes(kp.encapsulation_key), v.encapsulation_key);

    auto ss = Decaps(kp.decapsulation_key.bytes, v.ciphertext);
    ASSERT_TRUE(ss.has_value()) << ss.error().message();
    EXPECT_EQ(ToBytes(ss->bytes), v.shared_secret);

    auto rejected = Decaps(kp.decapsulation_key.bytes, v.tampered_ciphertext);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(ToBytes(rejected->bytes), v.tampered_shared_secret);
    // z is seed bytes 32..63, so the tampered secret is checked both against the file and against
    // a fresh J(z || c).
    EXPECT_EQ(ToBytes(rejected->bytes),
              ImplicitRejectionSecret(std::span(v.seed_d_z).subspan(32), v.tampered_ciphertext));
  }
}

// The decapsulation key is dk_pke || ek || H(ek) || z.
TEST(MlkemTest, DecapsulationKeyLayout) {
  // 64 hex '1' digits give d = 32 bytes of 0x11, and 64 '2' digits give z = 32 bytes of 0x22.
  const Bytes seed = FromHex(std::string(64, '1') + std::string(64, '2'));
  const KeyPair kp = KeyPairFromSeed(seed);
  const auto& dk = kp.decapsulation_key.bytes;
  // ek starts after dk_pke's 1152 bytes (3 polynomials of 384 bytes). Since 1152 + 1184 + 32 + 32
  // = 2400, z is the final 32 bytes.
  EXPECT_TRUE(
      std::equal(kp.encapsulation_key.begin(), kp.encapsulation_key.end(), dk.begin() + 1152));
  EXPECT_TRUE(std::equal(seed.begin() + 32, seed.end(), dk.end() - 32));
}

TEST(MlkemTest, RandomRoundTripAndTampering) {
  for (int round = 0; round < 3; ++round) {
    auto kp = KeyGen();
    ASSERT_TRUE(kp.has_value());
    auto enc = Encaps(kp->encapsulation_key);
    ASSERT_TRUE(enc.has_value());
    auto dec = Decaps(kp->decapsulation_key.bytes, enc->ciphertext);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->bytes, enc->shared_secret.bytes);

    // A flip in either part of the ciphertext (u or v) must fall back to J(z || c).
    for (std::size_t pos : {std::size_t{0}, std::size_t{959}, std::size_t{1087}}) {
      Ciphertext bad = enc->ciphertext;
      bad[pos] ^= 0x80;
      auto rejected = Decaps(kp->decapsulation_key.bytes, bad);
      ASSERT_TRUE(rejected.has_value());
      EXPECT_NE(rejected->bytes, enc->shared_secret.bytes);
      EXPECT_EQ(ToBytes(rejected->bytes),
                ImplicitRejectionSecret(std::span(kp->decapsulation_key.bytes).last(32), bad));
    }
  }
}

TEST(MlkemTest, EncapsIsDeterministicInMessage) {
  const KeyPair kp = KeyPairFromSeed(Bytes(64, 7));
  const std::array<std::uint8_t, 32> m{1, 2, 3};
  auto a = Encaps(kp.encapsulation_key, m);
  auto b = Encaps(kp.encapsulation_key, m);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->shared_secret.bytes, b->shared_secret.bytes);
  auto dec = Decaps(kp.decapsulation_key.bytes, a->ciphertext);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->bytes, a->shared_secret.bytes);
}

TEST(MlkemTest, RejectsMalformedEncapsulationKeys) {
  const KeyPair kp = KeyPairFromSeed(Bytes(64, 9));
  const Bytes good = ToBytes(kp.encapsulation_key);
  struct Case {
    const char* name;
    Bytes ek;
  };
  std::vector<Case> cases = {
      {"empty", {}}, {"short", Bytes(good.begin(), good.end() - 1)}, {"long", good}};
  cases[2].ek.push_back(0);
  // First coefficient = q (3329 = 0xd01), the smallest value the modulus check must refuse.
  Bytes q_coeff = good;
  // The first 12-bit coefficient is byte 0 plus the low nibble of byte 1. Byte 0 = 0x01 with
  // nibble 0xd gives 0xd01, while the high nibble, which belongs to the second coefficient, is
  // kept.
  q_coeff[0] = 0x01;
  q_coeff[1] = static_cast<std::uint8_t>((q_coeff[1] & 0xf0) | 0x0d);
  cases.push_back({"coefficient q", q_coeff});
  // Last coefficient of the third polynomial = 0xfff.
  Bytes max_coeff = good;
  // Bytes 1149..1151 pack coefficients 766 and 767, the end of the 1152-byte vector t. Coefficient
  // 767 is the high nibble of byte 1150 plus byte 1151 shifted left by 4, here 0xfff.
  max_coeff[1151] = 0xff;
  max_coeff[1150] |= 0xf0;
  cases.push_back({"coefficient 4095", max_coeff});
  for (const Case& c : cases) {
    auto r = Encaps(c.ek);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadEncapsulationKey)) << c.name;
  }
  // rho is not range-checked: any 32 bytes are a valid seed for the matrix.
  Bytes other_rho = good;
  // Byte 1183 is the last byte of rho, which occupies bytes 1152..1183 after t.
  other_rho[1183] ^= 0xff;
  EXPECT_TRUE(Encaps(other_rho).has_value());
}

TEST(MlkemTest, DecapsRejectsMalformedInputs) {
  const KeyPair kp = KeyPairFromSeed(Bytes(64, 5));
  const Bytes dk = ToBytes(kp.decapsulation_key.bytes);
  const Bytes c(kCiphertextSize, 0);
  Bytes wrong_hash = dk;
  // 2336 = 1152 + 1184 is the first byte of the stored H(ek), and 1152 is the first byte of the
  // embedded ek. Flipping either one breaks the match between them.
  wrong_hash[2336] ^= 1;
  Bytes wrong_ek = dk;
  wrong_ek[1152] ^= 1;
  struct Case {
    const char* name;
    Bytes dk, c;
    const base::ErrorKind* kind;
  };
  const std::vector<Case> cases = {
      {"short ciphertext", dk, Bytes(c.begin(), c.end() - 1), &ErrBadCiphertext},
      {"long ciphertext", dk, Bytes(kCiphertextSize + 1, 0), &ErrBadCiphertext},
      {"empty key", {}, c, &ErrBadDecapsulationKey},
      {"short key", Bytes(dk.begin(), dk.end() - 1), c, &ErrBadDecapsulationKey},
      {"stored hash altered", wrong_hash, c, &ErrBadDecapsulationKey},
      {"embedded key altered", wrong_ek, c, &ErrBadDecapsulationKey},
  };
  for (const Case& tc : cases) {
    auto r = Decaps(tc.dk, tc.c);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_TRUE(r.error().Is(*tc.kind)) << tc.name << ": " << r.error().message();
  }
  // An all-zero ciphertext of the right size is not an error: it is implicitly rejected.
  auto r = Decaps(dk, c);
  ASSERT_TRUE(r.has_value());
  // The expected secret uses z, taken as the key's last 32 bytes.
  EXPECT_EQ(ToBytes(r->bytes), ImplicitRejectionSecret(std::span(dk).last(32), c));
}

}  // namespace
}  // namespace engine::tls::mlkem
