#pragma once
// OpenSSL primitives shared by the client and server halves of this module. Not public.
#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "engine/tls/reality/reality.h"

namespace engine::tls::reality::internal {

// X25519(private, peer); the all-zero result is refused. Errors: ErrCryptoFailure.
base::Result<std::array<std::uint8_t, 32>> X25519(std::span<const std::uint8_t, 32> private_key,
                                                  std::span<const std::uint8_t, 32> peer);

// auth_key = HKDF-SHA256(IKM shared, salt random[0..20), info "REALITY", 32 bytes).
base::Result<AuthKey> DeriveAuthKey(std::span<const std::uint8_t, 32> shared,
                                    std::span<const std::uint8_t> salt);

// HMAC-SHA512(auth_key, message).
base::Result<std::array<std::uint8_t, 64>> HmacSha512(const AuthKey& key,
                                                      std::span<const std::uint8_t> message);

// Minimal DER reading: one TLV at the front of `in`.
struct Tlv {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> rest;  // what follows the TLV
};
// Definite lengths only (short form, or long form of 1 to 4 bytes); false when malformed.
bool ReadTlv(std::span<const std::uint8_t> in, Tlv& out);

}  // namespace engine::tls::reality::internal
