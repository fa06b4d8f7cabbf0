/*
 * Checks the REALITY helpers against recorded vectors and against each other: text decoding of
 * keys and short ids, sealing a ClientHello's session id and opening it again on the server side,
 * and building and checking the server's certificate. Vectors() loads one JSON file from the
 * directory named by VELN_TEST_SOURCE_DIR, and the vector tests read from it. FromHex and Fixed
 * turn its hex strings into bytes and fixed-size spans. HelloWithShares builds ClientHellos by
 * hand so the key-share order can be controlled. Tampered, truncated or altered inputs confirm
 * that only the exact expected bytes and keys are accepted.
 */
#include "engine/tls/reality/reality.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>

#include "engine/tls/reality/crypto_internal.h"
#include "engine/tls/reality/testing/server_side.h"
#include "engine/tls/tls13/offered_hello.h"

namespace engine::tls::reality {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits at a time; a trailing odd digit is dropped, so "abc" gives the single byte
// 0xab.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Views a vector as a fixed-size span for APIs that take exactly N bytes; a wrong size is recorded
// as a test failure through EXPECT_EQ, which does not stop the test.
template <std::size_t N>
std::span<const std::uint8_t, N> Fixed(const Bytes& b) {
  EXPECT_EQ(b.size(), N);
  return std::span<const std::uint8_t, N>(b.data(), N);
}

const rapidjson::Document& Vectors() {
  // Parsed once, on first use, and shared by every test in the binary. A missing variable or an
  // unreadable file is reported, and an empty object takes the place of the vectors.
  static const rapidjson::Document doc = [] {
    rapidjson::Document d;
    const char* root = std::getenv("VELN_TEST_SOURCE_DIR");
    if (root == nullptr) {
      ADD_FAILURE() << "VELN_TEST_SOURCE_DIR is not set";
      d.SetObject();
      return d;
    }
    std::ifstream file(std::string(root) + "/src/engine/tls/reality/testdata/reality-vless.json");
    std::stringstream text;
    text << file.rdbuf();
    d.Parse(text.str().c_str());
    if (d.HasParseError() || !d.IsObject()) {
      ADD_FAILURE() << "cannot read reality-vless.json";
      d.SetObject();
    }
    return d;
  }();
  return doc;
}

TEST(RealityTest, TextEncodings) {
  const auto& v = Vectors()["text_encodings"];
  auto key = DecodePublicKey(v["public_key_text"].GetString());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(Bytes(key->begin(), key->end()), FromHex(v["public_key_hex"].GetString()));
  // The private key uses the same 32-byte base64url text form as the public key, so the same
  // decoder reads it. Deriving its public half must give back the decoded public key.
  auto priv = DecodePublicKey(v["server_private_key_text"].GetString());
  ASSERT_TRUE(priv);
  EXPECT_EQ(Bytes(priv->begin(), priv->end()), FromHex(v["server_private_key_hex"].GetString()));
  auto pub = X25519PublicKeyOf(*priv);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, *key);

  for (const auto& c : v["short_id_cases"].GetArray()) {
    const std::string text = c["text"].GetString();
    SCOPED_TRACE(text);
    auto id = DecodeShortId(text);
    // A case with an "error" member must fail with ErrBadNodeField and a message naming both the
    // short_id field and the recorded reason. Every other case must decode to its eight recorded
    // bytes.
    if (c.HasMember("error")) {
      ASSERT_FALSE(id);
      EXPECT_TRUE(id.error().Is(ErrBadNodeField));
      EXPECT_NE(id.error().message().find("short_id"), std::string::npos);
      EXPECT_NE(id.error().message().find(c["error"].GetString()), std::string::npos)
          << id.error().message();
    } else {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(Bytes(id->begin(), id->end()), FromHex(c["bytes8"].GetString()));
    }
  }
}

TEST(RealityTest, PublicKeyTextIsStrict) {
  // 32 bytes take 43 unpadded base64url characters (256 bits at 6 per character, rounded up).
  // Cutting to 42 gives 252 bits, only 31 whole bytes, and adding AAAA gives 47 characters, or 35
  // bytes, so both are refused on length.
  const std::string good = "Og4Qu7JqhCSJ3Lul7ijdK9vVW5c0XL46evgTYkx_Rno";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {good + "=", false},                                     // padding
      {"Og4Qu7JqhCSJ3Lul7ijdK9vVW5c0XL46evgTYkx/Rno", false},  // standard alphabet
      {"Og4Qu7JqhCSJ3Lul7ijdK9vVW5c0XL46evgTYkx+Rno", false},
      {good.substr(0, 42), false},  // 31 bytes
      {good + "AAAA", false},       // 35 bytes
      {good + "A", false},          // a dangling sextet
      {"", false},
      {" " + good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = DecodePublicKey(c.text);
    EXPECT_EQ(key.has_value(), c.ok);
    // Every refusal must be ErrBadNodeField and must mention the pubkey field.
    if (!key) {
      EXPECT_TRUE(key.error().Is(ErrBadNodeField));
      EXPECT_NE(key.error().message().find("pubkey"), std::string::npos);
    }
  }
  // A short id text with a non-hex digit is refused as well.
  EXPECT_FALSE(DecodeShortId("0g"));
}

// Both hellos of the vectors: S from the raw keys, then every derived value and the exact bytes
// of the sealed message; the server half opens it again.
TEST(RealityTest, SessionIdVectors) {
  const auto& server = Vectors()["text_encodings"];
  const Bytes server_priv = FromHex(server["server_private_key_hex"].GetString());
  for (const auto& v : Vectors()["reality_session_id"].GetArray()) {
    SCOPED_TRACE(v["name"].GetString());
    const auto& in = v["inputs"];
    const auto& derived = v["derived"];
    const auto& expected = v["expected"];
    auto server_key = DecodePublicKey(in["server_public_key_text"].GetString());
    auto short_id = DecodeShortId(in["short_id_text"].GetString());
    ASSERT_TRUE(server_key && short_id);
    const Bytes client_priv = FromHex(in["client_x25519_private_key_hex"].GetString());
    // The client side of the agreement: the client's private key with the server's public key must
    // give the recorded shared secret, which the server later reaches from the other key pair.
    auto shared = internal::X25519(Fixed<32>(client_priv), *server_key);
    ASSERT_TRUE(shared);
    EXPECT_EQ(Bytes(shared->begin(), shared->end()),
              FromHex(derived["x25519_shared_secret_hex"].GetString()));

    Bytes message = FromHex(in["clienthello_handshake_with_zero_session_id_hex"].GetString());
    const auto& ver = in["client_version"].GetArray();
    const ClientVersion version{static_cast<std::uint8_t>(ver[0].GetInt()),
                                static_cast<std::uint8_t>(ver[1].GetInt()),
                                static_cast<std::uint8_t>(ver[2].GetInt())};
    EXPECT_EQ(version.x, kClientVersion.x);
    EXPECT_EQ(version.y, kClientVersion.y);
    EXPECT_EQ(version.z, kClientVersion.z);
    // Seals in place: message holds the ClientHello with its 32-byte session id zeroed and comes
    // back with the sealed id written into it.
    auto auth_key =
        SealSessionIdWithSecret(message, *shared, *short_id, version, in["unix_time"].GetUint());
    ASSERT_TRUE(auth_key) << auth_key.error().message();
    EXPECT_EQ(Bytes(auth_key->bytes.begin(), auth_key->bytes.end()),
              FromHex(derived["auth_key_hex"].GetString()));
    EXPECT_EQ(message, FromHex(expected["final_clienthello_handshake_hex"].GetString()));
    // The session id starts at offset 39: 4 bytes of handshake header, 2 of legacy version and 32
    // of random, then 1 length byte. So bytes 39 to 70 are the 32 sealed bytes.
    EXPECT_EQ(Bytes(message.begin() + 39, message.begin() + 71),
              FromHex(expected["sealed_session_id_hex"].GetString()));

    // The real short id is second in the list, so the server must search the whole list and not
    // only its first entry.
    const ShortId accepted[] = {ShortId{}, *short_id};
    auto opened = OpenSessionId(message, Fixed<32>(server_priv), accepted);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(Bytes(opened->plaintext.begin(), opened->plaintext.end()),
              FromHex(derived["session_id_plaintext_hex"].GetString()));
    EXPECT_EQ(opened->unix_time, in["unix_time"].GetUint());
    EXPECT_EQ(opened->auth_key.bytes, auth_key->bytes);

    // Any other byte changed, or a short id the server does not know: not authentic.
    Bytes tampered = message;
    // The last byte lies outside the session id, in the part of the hello that the seal
    // authenticates, so flipping one bit must break the tag.
    tampered.back() ^= 1;
    EXPECT_TRUE(
        OpenSessionId(tampered, Fixed<32>(server_priv), accepted).error().Is(ErrNotAuthentic));
    // The hello itself is intact here; only the accepted list lacks its short id.
    const ShortId other[] = {ShortId{1}};
    EXPECT_TRUE(OpenSessionId(message, Fixed<32>(server_priv), other).error().Is(ErrNotAuthentic));
  }
}

// A minimal TLS 1.3 ClientHello carrying `shares` in this order, session id zero.
Bytes HelloWithShares(const std::vector<tls13::KeyShare>& shares) {
  // Appends a big-endian 16-bit value; the high bits of anything larger are lost, which no hello
  // built here reaches.
  auto u16 = [](Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  Bytes list;
  for (const auto& s : shares) {
    u16(list, s.group());
    u16(list, s.public_bytes().size());
    list.insert(list.end(), s.public_bytes().begin(), s.public_bytes().end());
  }
  Bytes exts;
  // supported_versions with a two-byte list holding TLS 1.3, then key_share. The key_share
  // extension length is the share list plus the list's own two-byte length prefix.
  u16(exts, 0x002b);
  exts.insert(exts.end(), {0x00, 0x03, 0x02, 0x03, 0x04});
  u16(exts, 0x0033);
  u16(exts, list.size() + 2);
  u16(exts, list.size());
  exts.insert(exts.end(), list.begin(), list.end());
  // Body: legacy version, a fixed random of 0, 7, 14 and so on, a 32-byte zero session id, one
  // cipher suite, one null compression method, then the extensions.
  Bytes body = {0x03, 0x03};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i * 7));
  body.push_back(32);
  body.insert(body.end(), 32, 0);
  body.insert(body.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
  u16(body, exts.size());
  body.insert(body.end(), exts.begin(), exts.end());
  // Handshake type 1 with a 24-bit length whose top byte is written as zero; that is enough
  // because these bodies stay under 64 KiB.
  Bytes msg = {0x01, 0x00};
  u16(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The key is the stand-alone X25519 share's even when a hybrid share with a different X25519 key
// comes first; with no stand-alone share, the hybrid's half. The server, searching in the same
// order, opens both.
TEST(RealityTest, SealPicksTheKeyShareInServerOrder) {
  // Any fixed 32 bytes serve as the server's X25519 private key.
  const Bytes server_priv(32, 0x42);
  auto server_pub = X25519PublicKeyOf(Fixed<32>(server_priv));
  ASSERT_TRUE(server_pub);
  const ShortId sid{0xab};
  // true puts the hybrid share first and a stand-alone X25519 share after it; false offers the
  // hybrid alone, so its X25519 half must be used.
  for (bool with_plain : {true, false}) {
    SCOPED_TRACE(with_plain);
    tls13::OfferedHello hello;
    auto hybrid = tls13::KeyShare::Generate(tls13::kGroupX25519MlKem768);
    ASSERT_TRUE(hybrid) << hybrid.error().message();
    hello.key_shares.push_back(std::move(*hybrid));
    if (with_plain) {
      auto plain = tls13::KeyShare::Generate(tls13::kGroupX25519);
      ASSERT_TRUE(plain);
      hello.key_shares.push_back(std::move(*plain));
    }
    hello.message = HelloWithShares(hello.key_shares);
    const Bytes before = hello.message;
    // unix_time travels inside the sealed plaintext and must come back unchanged from
    // OpenSessionId.
    auto key = SealSessionId(hello, *server_pub, sid, kClientVersion, 1765800000);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_EQ(hello.message.size(), before.size());
    Bytes unsealed = hello.message;
    // Zeroing bytes 39 to 70 must restore the unsealed hello exactly, which shows that sealing
    // touched nothing outside the session id.
    std::fill(unsealed.begin() + 39, unsealed.begin() + 71, 0);
    EXPECT_EQ(unsealed, before);  // only the session id changed
    const ShortId accepted[] = {sid};
    auto opened = OpenSessionId(hello.message, Fixed<32>(server_priv), accepted);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->auth_key.bytes, key->bytes);
    EXPECT_EQ(opened->version.x, 26);
    EXPECT_EQ(opened->unix_time, 1765800000u);
  }

  // A hello whose only share is secp256r1 has no X25519 key for the server to agree with, so
  // sealing must refuse it.
  tls13::OfferedHello no_x25519;
  auto p256 = tls13::KeyShare::Generate(tls13::kGroupSecp256r1);
  ASSERT_TRUE(p256);
  no_x25519.key_shares.push_back(std::move(*p256));
  no_x25519.message = HelloWithShares(no_x25519.key_shares);
  auto refused = SealSessionId(no_x25519, *server_pub, sid, kClientVersion, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUnsuitableHello));
}

TEST(RealityTest, CertificateVectors) {
  const auto& v = Vectors()["reality_certificate_check"];
  const Bytes der = FromHex(v["certificate_der_hex"].GetString());
  // The negative vector carries a different auth key, and the same certificate must then be
  // rejected.
  AuthKey good, bad;
  const Bytes k1 = FromHex(v["auth_key_hex"].GetString());
  const Bytes k2 = FromHex(v["negative_case"]["auth_key_hex"].GetString());
  std::copy(k1.begin(), k1.end(), good.bytes.begin());
  std::copy(k2.begin(), k2.end(), bad.bytes.begin());
  EXPECT_TRUE(IsGenuineCertificate(der, good));
  EXPECT_FALSE(IsGenuineCertificate(der, bad));
  // The certificate's signature field is HMAC-SHA512 over the Ed25519 public key, keyed by the
  // auth key; this pins that value to the vector.
  auto mac = internal::HmacSha512(good, FromHex(v["ed25519_public_key_hex"].GetString()));
  ASSERT_TRUE(mac);
  EXPECT_EQ(Bytes(mac->begin(), mac->end()), FromHex(v["expected_hmac_sha512_hex"].GetString()));
}

// The server's own certificate: serial 0 and year-0001 dates, which strict X.509 code refuses;
// the check must still recognise it, and nothing but the right key may pass.
TEST(RealityTest, ServerCertificateWithSerialZeroAndYearOne) {
  AuthKey key;
  // Any fixed auth key works here; the certificate's own Ed25519 key is generated fresh.
  key.bytes.fill(0x5a);
  auto cert = MakeGenuineCertificate(key);
  ASSERT_TRUE(cert) << cert.error().message();
  const std::string der(cert->der.begin(), cert->der.end());
  // A DER INTEGER of length 1 holding 0; below it, a GeneralizedTime (tag 0x18) of 15 characters
  // for 1 January of year 1.
  EXPECT_NE(der.find(std::string("\x02\x01\x00", 3)), std::string::npos);  // serial 0
  EXPECT_NE(der.find("\x18\x0f"
                     "00010101000000Z"),
            std::string::npos);
  EXPECT_TRUE(IsGenuineCertificate(cert->der, key));

  AuthKey other = key;
  // One flipped bit in the auth key changes the HMAC, so the certificate must no longer pass.
  other.bytes[31] ^= 1;
  EXPECT_FALSE(IsGenuineCertificate(cert->der, other));

  // OpenSSL reads the structure (so the DER is well-formed) and agrees on the key.
  const unsigned char* p = cert->der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->der.size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), cert->key.get()), 1);
  X509_free(x);

  // Malformed or foreign certificates: every truncation, a trailing byte, a wrong key OID.
  for (std::size_t n = 0; n < cert->der.size(); ++n) {
    EXPECT_FALSE(IsGenuineCertificate(std::span(cert->der).first(n), key)) << n;
  }
  Bytes longer = cert->der;
  longer.push_back(0);
  EXPECT_FALSE(IsGenuineCertificate(longer, key));
  Bytes x448 = cert->der;
  const std::string oid("\x06\x03\x2b\x65\x70", 5);
  // The Ed25519 algorithm identifier appears first as the tbs signature algorithm and second
  // inside the subject public key info. Offset 4 is the last byte of that OID, changed so the key
  // type no longer matches.
  const std::size_t spki_oid = der.find(oid, der.find(oid) + 1);  // the second one is the key's
  ASSERT_NE(spki_oid, std::string::npos);
  x448[spki_oid + 4] = 0x71;
  EXPECT_FALSE(IsGenuineCertificate(x448, key));
}

}  // namespace
}  // namespace engine::tls::reality
