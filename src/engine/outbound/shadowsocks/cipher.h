#pragma once
// The Shadowsocks methods this engine carries, their keys and the AEAD that seals each chunk.
//
// Classic AEAD methods: the master key is OpenSSL's EVP_BytesToKey of the password (MD5, no
// salt, one round), each direction's subkey HKDF-SHA1(salt, master key, "ss-subkey").
// 2022 methods: the password is the pre-shared key in standard base64, exactly the key length;
// each direction's subkey is BLAKE3 derive_key("shadowsocks 2022 session subkey", PSK || salt).
// Nonces are 96-bit little-endian counters from 0, one per direction, incremented after every
// seal or open.
// Thread-compatible: an Aead belongs to one direction of one connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace engine::outbound::shadowsocks {

using Bytes = std::vector<std::uint8_t>;

// A chunk, header or length did not authenticate: a wrong password or method, or a peer that is
// not a Shadowsocks server.
inline constexpr base::ErrorKind ErrAuthFailed{
    "shadowsocks: authentication failed (wrong password or method?)"};
// The peer broke the framing (a reserved length bit set, a bad header).
inline constexpr base::ErrorKind ErrBadFrame{"shadowsocks: malformed stream"};

inline constexpr std::size_t kTagSize = 16;

enum class Family { kClassic, k2022 };

struct Method {
  std::string_view name;
  Family family;
  std::size_t key_size;  // also the salt size
  const EVP_CIPHER* (*cipher)();
};

// The method named `name`. Errors: "unknown shadowsocks method: X" for a name the document does
// not define, "shadowsocks method not supported: X" for one it defines that is not built here
// ("none", "xchacha20-ietf-poly1305").
base::Result<const Method*> LookupMethod(std::string_view name);

// The key all subkeys derive from: EVP_BytesToKey(password) for classic methods, the decoded PSK
// for 2022 ones. Errors (2022): "decode password: ..." for text that is not standard base64,
// "password must be a base64 key of N bytes, got M" for a wrong length, and multi-user
// "iPSK:uPSK" passwords ("shadowsocks: multi-user keys are not supported").
base::Result<Bytes> MasterKey(const Method& method, std::string_view password);

// The subkey of one direction.
base::Result<Bytes> Subkey(const Method& method, std::span<const std::uint8_t> master_key,
                           std::span<const std::uint8_t> salt);

// EVP_BytesToKey with MD5, no salt, one iteration; exposed for tests.
Bytes EvpBytesToKey(std::string_view password, std::size_t key_size);

class Aead {
 public:
  // A sealer (`seal` true) or opener for `method` under `key`.
  static base::Result<Aead> Create(const Method& method, std::span<const std::uint8_t> key,
                                   bool seal);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Seals `in` into `out` (in.size() + kTagSize bytes; may alias `in`) with the next nonce.
  base::Result<void> Seal(std::span<const std::uint8_t> in, std::uint8_t* out);
  // Opens `in` (ciphertext then tag) into `out` (in.size() - kTagSize bytes; may alias `in`)
  // with the next nonce. Errors: ErrAuthFailed.
  base::Result<void> Open(std::span<const std::uint8_t> in, std::uint8_t* out);

 private:
  explicit Aead(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  void NextNonce();

  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::uint8_t nonce_[12] = {};
};

}  // namespace engine::outbound::shadowsocks
