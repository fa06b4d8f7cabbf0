#pragma once
// The server's half of REALITY, for our test servers only: opening the sealed session id of a
// ClientHello with the server's private key, and making the throw-away certificate whose
// signature field proves knowledge of auth_key. The client never calls these.
// Thread-safe: the functions keep no state.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "base/result.h"
#include "engine/tls/reality/reality.h"

namespace engine::tls::reality {

// The hello does not open with this server's key and short ids (wrong key, tampered bytes, an
// unknown short id, no usable key share): a real server forwards such a connection to its target.
inline constexpr base::ErrorKind ErrNotAuthentic{"reality: client hello is not authentic"};

struct OpenedSessionId {
  AuthKey auth_key;
  std::array<std::uint8_t, 16> plaintext{};
  ClientVersion version{};
  std::uint32_t unix_time = 0;
  ShortId short_id{};
};

// The X25519 public key the server uses for a ClientHello handshake message: a 0x001d share of
// 32 bytes first, else the last 32 bytes of a 0x11ec share of 1216 bytes. Errors:
// ErrNotAuthentic (malformed hello, session id not 32 bytes, no such share).
base::Result<std::array<std::uint8_t, 32>> FindClientX25519Share(
    std::span<const std::uint8_t> message);

// Opens the block of `message` (the handshake message, record header excluded) with the
// server's X25519 private key and checks its short id against `accepted_short_ids`. Version and
// time are returned, not checked. Errors: ErrNotAuthentic, ErrCryptoFailure.
base::Result<OpenedSessionId> OpenSessionId(std::span<const std::uint8_t> message,
                                            std::span<const std::uint8_t, 32> server_private_key,
                                            std::span<const ShortId> accepted_short_ids);

// The X25519 public key of a private key (the base-point multiple). Errors: ErrCryptoFailure.
base::Result<PublicKey> X25519PublicKeyOf(std::span<const std::uint8_t, 32> private_key);

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct GenuineCertificate {
  std::vector<std::uint8_t> der;
  PkeyPtr key;  // Ed25519; signs the server's CertificateVerify
};

// A self-signed-looking X.509 v3 certificate as the server sends it: serial 0, empty issuer and
// subject, validity 0001-01-01T00:00:00Z on both ends, a fresh Ed25519 key, and as signature
// HMAC-SHA512(auth_key, public key) instead of a real signature. Errors: ErrCryptoFailure.
base::Result<GenuineCertificate> MakeGenuineCertificate(const AuthKey& auth_key);

}  // namespace engine::tls::reality
