/*
 * Key derivation and AEAD framing for Shadowsocks methods. LookupMethod maps a name to a static
 * entry; MasterKey turns the password into that method's key, Subkey mixes it with a per-session
 * salt, and Aead seals or opens frames with the subkey, stepping its nonce after each success.
 * Classic methods use MD5 and HKDF-SHA1; 2022 methods take a base64 key and use BLAKE3.
 */
#include "engine/outbound/shadowsocks/cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>

#include "engine/crypto/blake3/blake3.h"
#include "platform/crypto/crypto.h"

namespace engine::outbound::shadowsocks {
namespace {

// Each entry gives name, family, key size in bytes and the OpenSSL cipher getter that Aead::Create
// calls.
constexpr Method kMethods[] = {
    {"aes-128-gcm", Family::kClassic, 16, EVP_aes_128_gcm},
    {"aes-192-gcm", Family::kClassic, 24, EVP_aes_192_gcm},
    {"aes-256-gcm", Family::kClassic, 32, EVP_aes_256_gcm},
    {"chacha20-ietf-poly1305", Family::kClassic, 32, EVP_chacha20_poly1305},
    {"2022-blake3-aes-128-gcm", Family::k2022, 16, EVP_aes_128_gcm},
    {"2022-blake3-aes-256-gcm", Family::k2022, 32, EVP_aes_256_gcm},
    {"2022-blake3-chacha20-poly1305", Family::k2022, 32, EVP_chacha20_poly1305},
};

// Methods of the document that this engine does not carry.
constexpr std::string_view kNotBuilt[] = {"none", "xchacha20-ietf-poly1305"};

constexpr std::string_view kSubkeyInfo = "ss-subkey";
constexpr std::string_view kSessionSubkeyContext = "shadowsocks 2022 session subkey";

// HKDF over SHA-1 through OpenSSL's KDF interface; the fetched KDF is freed once the context
// exists, since the context holds its own reference.
base::Result<Bytes> HkdfSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                             std::string_view info, std::size_t size) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return base::Error::Msg("shadowsocks: HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return base::Error::Msg("shadowsocks: HKDF unavailable");
  // Writable because the param constructor takes a non-const pointer; length 0 makes OpenSSL
  // measure the string.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(size);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return base::Error::Msg("shadowsocks: HKDF failed");
  return out;
}

}  // namespace

// Returns a pointer into the static table, valid for the program's life. A known but unbuilt name
// gets "not supported", distinct from an unknown one.
base::Result<const Method*> LookupMethod(std::string_view name) {
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  for (std::string_view n : kNotBuilt) {
    if (n == name) return base::Error::Msg("shadowsocks method not supported: " + std::string(name));
  }
  return base::Error::Msg("unknown shadowsocks method: " + std::string(name));
}

// Chains MD5 digests: first MD5(password), then MD5(previous digest + password), cut to
// `key_size`. For 24 bytes, two digests give 32 bytes, trimmed to 24; key_size 0 gives an empty
// key.
Bytes EvpBytesToKey(std::string_view password, std::size_t key_size) {
  Bytes key;
  std::array<std::uint8_t, 16> prev{};
  bool first = true;
  while (key.size() < key_size) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    if (!first) EVP_DigestUpdate(md, prev.data(), prev.size());
    EVP_DigestUpdate(md, password.data(), password.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, prev.data(), &n);
    EVP_MD_CTX_free(md);
    key.insert(key.end(), prev.begin(), prev.end());
    first = false;
  }
  key.resize(key_size);
  return key;
}

base::Result<Bytes> MasterKey(const Method& method, std::string_view password) {
  if (method.family == Family::kClassic) return EvpBytesToKey(password, method.key_size);
  // A colon marks a multi-user key list, which is refused.
  if (password.find(':') != std::string_view::npos) {
    return base::Error::Msg("shadowsocks: multi-user keys are not supported");
  }
  base::Result<Bytes> psk = platform::crypto::Base64Decode(password);
  if (!psk) return psk.error().Wrap("decode password");
  // The decoded key must match exactly: 2022-blake3-aes-128-gcm needs 16 bytes, so a 32-byte key
  // errors.
  if (psk->size() != method.key_size) {
    return base::Error::Msg("password must be a base64 key of " + std::to_string(method.key_size) +
                            " bytes, got " + std::to_string(psk->size()));
  }
  return psk;
}

// Classic: HKDF-SHA1 keyed by the master key with the salt and info "ss-subkey". 2022: BLAKE3 key
// derivation over master key then salt, under the session subkey context. Both yield key_size
// bytes.
base::Result<Bytes> Subkey(const Method& method, std::span<const std::uint8_t> master_key,
                           std::span<const std::uint8_t> salt) {
  if (method.family == Family::kClassic) {
    return HkdfSha1(master_key, salt, kSubkeyInfo, method.key_size);
  }
  Bytes material(master_key.begin(), master_key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes out(method.key_size);
  crypto::Blake3DeriveKey(kSessionSubkeyContext, material, out);
  return out;
}

// The key is set once with no nonce; each Seal or Open supplies the current one. Aead owns ctx
// before init, so a failed init still frees it.
base::Result<Aead> Aead::Create(const Method& method, std::span<const std::uint8_t> key,
                                bool seal) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return base::Error::Msg("shadowsocks: cipher context");
  Aead aead(ctx);
  if (EVP_CipherInit_ex(ctx, method.cipher(), nullptr, key.data(), nullptr, seal ? 1 : 0) != 1) {
    return base::Error::Msg("shadowsocks: cipher init");
  }
  return aead;
}

// The source's context is nulled so only one destructor frees it; the nonce is copied so the
// sequence continues.
Aead::Aead(Aead&& o) noexcept : ctx_(o.ctx_) {
  o.ctx_ = nullptr;
  std::memcpy(nonce_, o.nonce_, sizeof nonce_);
}

Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
    std::memcpy(nonce_, o.nonce_, sizeof nonce_);
  }
  return *this;
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

// Little-endian increment with carry: the first byte is lowest, so {0xff, 0x00, ...} becomes
// {0x00, 0x01, ...}.
void Aead::NextNonce() {
  for (std::uint8_t& b : nonce_) {
    if (++b != 0) break;
  }
}

// `out` must hold in.size() plus kTagSize bytes: ciphertext first, tag right after. The nonce
// advances only when every step succeeds.
base::Result<void> Aead::Seal(std::span<const std::uint8_t> in, std::uint8_t* out) {
  int n = 0;
  int fin = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_) != 1 ||
      EVP_EncryptUpdate(ctx_, out, &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx_, out + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) != 1) {
    return base::Error::Msg("shadowsocks: seal failed");
  }
  NextNonce();
  return {};
}

base::Result<void> Aead::Open(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (in.size() < kTagSize) return ErrBadFrame;
  const std::size_t size = in.size() - kTagSize;
  int n = 0;
  int fin = 0;
  // The tag, the last kTagSize bytes, is set before decrypting so the final step verifies it; a
  // mismatch returns ErrAuthFailed and leaves the nonce unchanged.
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(in.data() + size)) != 1 ||
      EVP_DecryptUpdate(ctx_, out, &n, in.data(), static_cast<int>(size)) != 1 ||
      EVP_DecryptFinal_ex(ctx_, out + n, &fin) != 1) {
    return ErrAuthFailed;
  }
  NextNonce();
  return {};
}

}  // namespace engine::outbound::shadowsocks
