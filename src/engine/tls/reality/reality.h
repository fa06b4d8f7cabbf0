#pragma once
// The client's part of REALITY that is pure computation: decoding the node's `pubkey` and
// `short_id`, sealing the authentication block into the ClientHello's legacy_session_id, and
// telling the server's throw-away certificate from a real site's.
//
// The sealed session id: S = X25519(client share key, server public key); auth_key =
// HKDF-SHA256(IKM S, salt random[0..20), info "REALITY", 32 bytes); the 16-byte block
// (version x y z, 00, unix time u32, short id 8) is sealed with AES-256-GCM under auth_key,
// nonce random[20..32), additional data = the ClientHello handshake message with 32 zero bytes
// in place of the session id. The 32 output bytes (ciphertext || tag) replace those zeros.
//
// Every intermediate secret is wiped before returning; AuthKey wipes itself when destroyed.
// Thread-safe: the functions keep no state.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <openssl/crypto.h>

#include "base/result.h"

namespace engine::tls13 {
struct OfferedHello;
}  // namespace engine::tls13

namespace engine::tls::reality {

// The node's `pubkey` or `short_id` text does not decode.
inline constexpr base::ErrorKind ErrBadNodeField{"reality: invalid node field"};
// The hello cannot carry the block: no 32-byte legacy_session_id, or no X25519 key share.
inline constexpr base::ErrorKind ErrUnsuitableHello{"reality: client hello cannot carry REALITY"};
// OpenSSL failed, or the X25519 exchange gave the all-zero value (a low-order server key).
inline constexpr base::ErrorKind ErrCryptoFailure{"reality: key exchange or sealing failed"};

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kShortIdSize = 8;
inline constexpr std::size_t kSessionIdOffset = 39;  // legacy_session_id in the handshake message
inline constexpr std::size_t kSessionIdSize = 32;

// The client version declared in the block. Servers that leave the minimum unset refuse anything
// below 26.3.27; move this with the fingerprint templates.
struct ClientVersion {
  std::uint8_t x, y, z;
};
inline constexpr ClientVersion kClientVersion{26, 7, 28};

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using ShortId = std::array<std::uint8_t, kShortIdSize>;

// HKDF output shared by client and server: the AEAD key of the block and the HMAC key of the
// certificate check. Wiped when destroyed.
struct AuthKey {
  AuthKey() = default;
  AuthKey(const AuthKey&) = default;
  AuthKey& operator=(const AuthKey&) = default;
  ~AuthKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  std::array<std::uint8_t, 32> bytes{};
};

// `pubkey`: unpadded base64url (A-Z a-z 0-9 - _) of exactly 32 bytes. "=", "+" and "/" are
// refused, as is any other length. Errors: ErrBadNodeField, message naming `pubkey`.
base::Result<PublicKey> DecodePublicKey(std::string_view text);

// `short_id`: 0 to 16 hex digits, an even count, either case; zero-filled to 8 bytes.
// Errors: ErrBadNodeField, message naming `short_id`.
base::Result<ShortId> DecodeShortId(std::string_view text);

// Seals the block into `hello.message` in place, with the private key of the hello's stand-alone
// X25519 share (group 0x001d) or, only when there is none, the X25519 half of its X25519MLKEM768
// share; the server searches in the same order. Nothing but the 32 session-id bytes changes.
// Returns auth_key for IsGenuineCertificate. Errors: ErrUnsuitableHello, ErrCryptoFailure.
base::Result<AuthKey> SealSessionId(tls13::OfferedHello& hello, const PublicKey& server_key,
                                    const ShortId& short_id, ClientVersion version,
                                    std::uint32_t unix_time);

// The same sealing once S (the X25519 result) is known; `message` is the ClientHello handshake
// message. SealSessionId is this after picking the key share. Errors as above.
base::Result<AuthKey> SealSessionIdWithSecret(std::span<std::uint8_t> message,
                                              std::span<const std::uint8_t, 32> shared_secret,
                                              const ShortId& short_id, ClientVersion version,
                                              std::uint32_t unix_time);

// True when `leaf_der`'s key is Ed25519 (OID 1.3.101.112) and its signatureValue is
// HMAC-SHA512(auth_key, public key): the server holding our auth_key made it. Compared in
// constant time. Only the DER structure down to those two fields is read: names, serial and
// dates are not looked at (the server's certificate has serial 0 and year-0001 dates, which a
// strict X.509 parser refuses). Anything malformed is simply not genuine.
bool IsGenuineCertificate(std::span<const std::uint8_t> leaf_der, const AuthKey& auth_key);

}  // namespace engine::tls::reality
