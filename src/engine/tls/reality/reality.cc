/*
 * Implements the REALITY primitives declared in reality.h with OpenSSL: X25519, HKDF-SHA256 and
 * HMAC-SHA512 wrappers, a minimal DER TLV reader, decoding of the node's pubkey and short_id,
 * sealing the session id, and the genuine-certificate test. SealSessionIdWithSecret derives
 * auth_key from the X25519 secret and the hello's random, then seals a 16-byte block with
 * AES-256-GCM into the session id in place. IsGenuineCertificate later uses that same auth_key as
 * the HMAC key that checks the server's leaf certificate. No state is kept between calls.
 */
#include "engine/tls/reality/reality.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "base/scope_exit.h"
#include "engine/tls/reality/crypto_internal.h"

namespace engine::tls::reality {
namespace internal {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every return path, the early error
// returns included.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Passed with sizeof minus one, so the HKDF info is the seven letters without the terminating NUL.
constexpr char kHkdfInfo[] = "REALITY";

}  // namespace

base::Result<std::array<std::uint8_t, 32>> X25519(std::span<const std::uint8_t, 32> private_key,
                                                  std::span<const std::uint8_t, 32> peer) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> other(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
  // OpenSSL returns null when it refuses to build either raw key, which ends the exchange before
  // any context exists.
  if (!own || !other) return base::Error(ErrCryptoFailure, "reality: x25519 key rejected");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // Output that may be partly written is wiped before the error is returned.
    OPENSSL_cleanse(out.data(), out.size());
    return base::Error(ErrCryptoFailure, "reality: x25519 failed");
  }
  // OR-ing every byte leaves `any` at zero only when all 32 bytes are zero, the result a low-order
  // peer key produces; that result is refused rather than used as a secret.
  std::uint8_t any = 0;
  for (std::uint8_t b : out) any |= b;
  if (any == 0) return base::Error(ErrCryptoFailure, "reality: x25519 gave the all-zero value");
  return out;
}

base::Result<AuthKey> DeriveAuthKey(std::span<const std::uint8_t, 32> shared,
                                    std::span<const std::uint8_t> salt) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  AuthKey key;
  std::size_t len = key.bytes.size();
  // The chain stops at the first step that fails; the derive must also report exactly 32 bytes, or
  // the key is not returned.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), shared.data(), static_cast<int>(shared.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kHkdfInfo),
                                  sizeof(kHkdfInfo) - 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), key.bytes.data(), &len) != 1 || len != key.bytes.size()) {
    return base::Error(ErrCryptoFailure, "reality: hkdf failed");
  }
  return key;
}

base::Result<std::array<std::uint8_t, 64>> HmacSha512(const AuthKey& key,
                                                      std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  // One-shot HMAC returns null on failure; the reported length must be the full 64 bytes of
  // SHA-512.
  if (HMAC(EVP_sha512(), key.bytes.data(), static_cast<int>(key.bytes.size()), message.data(),
           message.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    return base::Error(ErrCryptoFailure, "reality: hmac failed");
  }
  return out;
}

// Length is either short form (a byte below 0x80) or 0x80 plus N followed by N big-endian length
// bytes. Example: 30 82 01 0a gives tag 0x30, count 2, len 0x010a = 266, header 4.
bool ReadTlv(std::span<const std::uint8_t> in, Tlv& out) {
  if (in.size() < 2) return false;
  out.tag = in[0];
  // Multi-byte tag numbers never occur in the fields we read.
  if ((out.tag & 0x1f) == 0x1f) return false;
  std::size_t len = in[1];
  std::size_t header = 2;
  if (len & 0x80) {
    const std::size_t count = len & 0x7f;
    // A count of 0 (the indefinite form) or above 4 is refused, as is input too short to hold the
    // length bytes.
    if (count == 0 || count > 4 || in.size() < 2 + count) return false;
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | in[2 + i];
    header += count;
  }
  // Here header is at most in.size(), so the subtraction cannot wrap; the whole content must be
  // present.
  if (in.size() - header < len) return false;
  out.content = in.subspan(header, len);
  out.rest = in.subspan(header + len);
  return true;
}

}  // namespace internal

namespace {

// The handshake message starts with type (1 byte), length (3) and legacy_version (2), so the
// random sits at 6..38, the session id length byte at 38 and the session id at 39.
constexpr std::size_t kRandomOffset = 6;  // ClientHello random in the handshake message
constexpr std::size_t kSaltSize = 20;     // random[0..20)
constexpr std::size_t kNonceSize = 12;    // random[20..32)

base::Error FieldError(std::string_view field, std::string_view text, std::string why) {
  return base::Error(ErrBadNodeField, "reality: invalid " + std::string(field) + " \"" +
                                          std::string(text) + "\": " + std::move(why));
}

// Index in the base64url alphabet, -1 for anything else, so '+', '/' and '=' all fail decoding.
int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Collects 6 bits per character and emits a byte whenever 8 or more are held. A 43-character key
// gives 258 bits: 32 bytes with 2 bits left over.
base::Result<PublicKey> DecodePublicKey(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Base64UrlValue(c);
    if (v < 0) {
      return FieldError("pubkey", text,
                        "not unpadded base64url (only A-Z a-z 0-9 - _ are allowed, no '=')");
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Only the bits not yet emitted stay in acc, so it never holds more than 13 bits.
      acc &= (1u << bits) - 1;
    }
  }
  // A single character left over cannot encode a byte.
  if (bits >= 6) return FieldError("pubkey", text, "truncated base64url");
  // Any other byte count fails: a 42-character text decodes to 31 bytes with 4 bits left and is
  // refused here.
  if (bytes.size() != kPublicKeySize) {
    return FieldError("pubkey", text,
                      "decodes to " + std::to_string(bytes.size()) + " bytes, want 32");
  }
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Shorter ids fill the leading bytes and the rest stay zero: "0123abcd" gives 01 23 ab cd 00 00 00
// 00.
base::Result<ShortId> DecodeShortId(std::string_view text) {
  if (text.size() > 2 * kShortIdSize) {
    return FieldError("short_id", text, "more than 16 hex digits");
  }
  if (text.size() % 2 != 0) return FieldError("short_id", text, "odd number of hex digits");
  ShortId id{};
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return FieldError("short_id", text, "not a hex string");
    id[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

base::Result<AuthKey> SealSessionIdWithSecret(std::span<std::uint8_t> message,
                                              std::span<const std::uint8_t, 32> shared_secret,
                                              const ShortId& short_id, ClientVersion version,
                                              std::uint32_t unix_time) {
  // Requires the whole session id to be in range, handshake type 1 (ClientHello) and a session id
  // length byte of exactly 32.
  if (message.size() < kSessionIdOffset + kSessionIdSize || message[0] != 0x01 ||
      message[kSessionIdOffset - 1] != kSessionIdSize) {
    return base::Error(ErrUnsuitableHello, "reality: client hello has no 32-byte session id");
  }
  // The 32 random bytes are split: the first 20 are the HKDF salt, the last 12 the GCM nonce.
  const std::span<const std::uint8_t> random = message.subspan(kRandomOffset, 32);
  base::Result<AuthKey> key = internal::DeriveAuthKey(shared_secret, random.first(kSaltSize));
  if (!key) return key.error();

  // Block layout: bytes 0..2 version, 3 zero, 4..7 unix time big-endian, 8..15 short id. A
  // unix_time of 0x01020304 puts 01 02 03 04 at bytes 4..7.
  std::array<std::uint8_t, 16> plain = {version.x, version.y, version.z, 0x00};
  for (std::size_t i = 0; i < 4; ++i) {
    plain[4 + i] = static_cast<std::uint8_t>(unix_time >> (24 - 8 * i));
  }
  std::copy(short_id.begin(), short_id.end(), plain.begin() + 8);

  // The additional data is the whole message with the session id zeroed, which is also where
  // the result goes: zero it in place first.
  std::span<std::uint8_t> sid = message.subspan(kSessionIdOffset, kSessionIdSize);
  std::fill(sid.begin(), sid.end(), 0);
  std::array<std::uint8_t, kSessionIdSize> sealed{};

  // ScopeExit frees the context on every path out, including when creation returned null.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  base::ScopeExit free_ctx([ctx] { EVP_CIPHER_CTX_free(ctx); });
  int len = 0;
  int tail = 0;
  // The first init picks the cipher so the nonce length can be set to 12 before the second init
  // supplies key and nonce. The update with a null output feeds the whole message, session id
  // zeroed, as additional data; the 16-byte block then gives 16 ciphertext bytes, GCM's final adds
  // none, and the 16-byte tag fills sealed[16..32).
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key->bytes.data(), random.data() + kSaltSize) ==
          1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, message.data(), static_cast<int>(message.size())) ==
          1 &&
      EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(plain.size())) ==
          1 &&
      len == 16 && EVP_EncryptFinal_ex(ctx, sealed.data() + len, &tail) == 1 && tail == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 16) == 1;
  // The plaintext is wiped whether or not sealing succeeded.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return base::Error(ErrCryptoFailure, "reality: sealing the session id failed");
  // The session id is written only on success; on failure it keeps the zeros written above.
  std::copy(sealed.begin(), sealed.end(), sid.begin());
  return key;
}

bool IsGenuineCertificate(std::span<const std::uint8_t> leaf_der, const AuthKey& auth_key) {
  using internal::ReadTlv;
  using internal::Tlv;
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
  Tlv cert, tbs, sig_alg, sig;
  // The leaf must be exactly one SEQUENCE with nothing after it.
  if (!ReadTlv(leaf_der, cert) || cert.tag != 0x30 || !cert.rest.empty()) return false;
  if (!ReadTlv(cert.content, tbs) || tbs.tag != 0x30) return false;
  if (!ReadTlv(tbs.rest, sig_alg) || sig_alg.tag != 0x30) return false;
  // signatureValue must be the last element of the certificate.
  if (!ReadTlv(sig_alg.rest, sig) || sig.tag != 0x03 || !sig.rest.empty()) return false;
  // 64 signature bytes after the unused-bits octet.
  if (sig.content.size() != 65 || sig.content[0] != 0x00) return false;

  // TBSCertificate: [0] version (optional), serial, signature, issuer, validity, subject, SPKI.
  Tlv field;
  std::span<const std::uint8_t> rest = tbs.content;
  if (!ReadTlv(rest, field)) return false;
  // The explicit [0] version (tag 0xa0) is optional; when present it is skipped and the next TLV
  // read.
  if (field.tag == 0xa0) {
    rest = field.rest;
    if (!ReadTlv(rest, field)) return false;
  }
  if (field.tag != 0x02) return false;  // serialNumber: any value, zero included
  rest = field.rest;
  // These four SEQUENCEs are skipped without looking inside.
  for (int i = 0; i < 4; ++i) {  // signature, issuer, validity, subject: SEQUENCEs
    if (!ReadTlv(rest, field) || field.tag != 0x30) return false;
    rest = field.rest;
  }
  Tlv spki, alg, key_bits, oid;
  if (!ReadTlv(rest, spki) || spki.tag != 0x30) return false;
  if (!ReadTlv(spki.content, alg) || alg.tag != 0x30) return false;
  // The key BIT STRING must be the last element of SubjectPublicKeyInfo.
  if (!ReadTlv(alg.rest, key_bits) || key_bits.tag != 0x03 || !key_bits.rest.empty()) return false;
  // AlgorithmIdentifier for Ed25519 is the OID alone: 06 03 2b 65 70.
  static constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};
  if (!ReadTlv(alg.content, oid) || oid.tag != 0x06 || !oid.rest.empty() ||
      !std::equal(oid.content.begin(), oid.content.end(), std::begin(kEd25519Oid),
                  std::end(kEd25519Oid))) {
    return false;
  }
  // 33 bytes: the zero unused-bits octet and the 32-byte Ed25519 key.
  if (key_bits.content.size() != 33 || key_bits.content[0] != 0x00) return false;

  base::Result<std::array<std::uint8_t, 64>> mac =
      internal::HmacSha512(auth_key, key_bits.content.subspan(1));
  if (!mac) return false;
  // CRYPTO_memcmp compares all 64 bytes in constant time.
  return CRYPTO_memcmp(mac->data(), sig.content.data() + 1, mac->size()) == 0;
}

}  // namespace engine::tls::reality
