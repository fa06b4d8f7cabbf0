#pragma once
// The client's key shares for a TLS 1.3 ClientHello (RFC 8446 4.2.8): X25519, secp256r1 and the
// X25519MLKEM768 hybrid (ML-KEM-768 encapsulation key || X25519 public key), and the (EC)DHE
// input of the key schedule once the server's share is known. The server side of the exchange
// (AnswerKeyShare) exists for in-process test servers.
// Secrets never leave the objects except as SecretBytes; they are wiped on destruction.
// Thread-compatible: a KeyShare is used by one connection; its const methods may run
// concurrently.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "engine/tls/tls13/secret_bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace engine::tls13 {

inline constexpr std::uint16_t kGroupX25519 = 0x001d, kGroupSecp256r1 = 0x0017,
                               kGroupX25519MlKem768 = 0x11ec;

// A group this module cannot run was asked for.
inline constexpr base::ErrorKind ErrUnsupportedGroup{"tls: unsupported key share group"};
// The peer's key share is malformed: wrong length, not a point on the curve, or an X25519 result
// of all zeros.
inline constexpr base::ErrorKind ErrBadKeyShare{"tls: invalid key share from peer"};

// The client's private half of one key_share entry. Move-only; secrets wiped on destruction.
class KeyShare {
 public:
  // Fresh keys for `group`. Errors: ErrUnsupportedGroup; OpenSSL failures.
  static base::Result<KeyShare> Generate(std::uint16_t group);
  // A hybrid share whose X25519 half reuses `x25519`'s key (one X25519 key in both shares).
  // Errors: `x25519` is not an X25519 share; OpenSSL or ML-KEM failures.
  static base::Result<KeyShare> GenerateHybridReusing(const KeyShare& x25519);

  KeyShare(KeyShare&&) noexcept;
  KeyShare& operator=(KeyShare&&) noexcept;
  ~KeyShare();

  std::uint16_t group() const { return group_; }
  // The key_exchange bytes of the entry: 32 / 65 (uncompressed point) / 1184 + 32.
  std::span<const std::uint8_t> public_bytes() const { return public_; }
  // The (EC)DHE input of the key schedule for the server's share: 32 bytes (x25519), 32 (P-256 x
  // coordinate), 64 for the hybrid (ML-KEM secret || X25519 secret). Checks lengths, rejects an
  // all-zero X25519 result and points not on the curve. Errors: ErrBadKeyShare.
  base::Result<SecretBytes> Agree(std::span<const std::uint8_t> server_share) const;
  // X25519 with this share's X25519 key (the standalone share's, or the hybrid's X25519 half).
  // Errors: this share has no X25519 key; ErrBadKeyShare for an all-zero result.
  base::Result<std::array<std::uint8_t, 32>> X25519Agree(
      std::span<const std::uint8_t, 32> peer) const;

 private:
  struct MlKemKey;
  KeyShare() = default;

  std::uint16_t group_ = 0;
  EVP_PKEY* key_ = nullptr;          // owned: the X25519 or P-256 key (the hybrid's X25519 half)
  std::unique_ptr<MlKemKey> mlkem_;  // the hybrid's decapsulation key
  std::vector<std::uint8_t> public_;
};

// The server's side of one key share, for test servers: the share to send back and the (EC)DHE
// input, the same bytes the client's Agree produces.
struct AnsweredShare {
  std::vector<std::uint8_t> server_share;
  SecretBytes secret;
};
// Answers the client's `client_share` for `group` with fresh keys. Errors: ErrUnsupportedGroup,
// ErrBadKeyShare.
base::Result<AnsweredShare> AnswerKeyShare(std::uint16_t group,
                                           std::span<const std::uint8_t> client_share);

}  // namespace engine::tls13
