#pragma once
// Shadowsocks UDP for the classic AEAD methods: each datagram is sealed on its own, as
// salt || AEAD(subkey(salt), nonce 0, address || payload), with a fresh random salt per datagram.
// The address is where the datagram goes (client to server) or where it came from (server to
// client). The 2022 methods' UDP format is not built: their flows fail at once.
// Thread-safe: pure functions (SealPacket draws from the system's random source).
#include <span>

#include "base/result.h"
#include "engine/core/destination.h"
#include "engine/outbound/shadowsocks/cipher.h"

namespace engine::outbound::shadowsocks {

// `to`'s address and `payload`, sealed. Errors: a name that cannot be encoded, the random
// source, a 2022 method.
base::Result<Bytes> SealPacket(const Method& method, std::span<const std::uint8_t> master_key,
                               const Destination& to, std::span<const std::uint8_t> payload);

struct OpenedPacket {
  Destination from;
  std::span<std::uint8_t> payload;  // inside the input
};

// Opens `packet` in place. Errors: too short, ErrAuthFailed (another key or not Shadowsocks),
// ErrBadFrame (no complete address inside).
base::Result<OpenedPacket> OpenPacket(const Method& method,
                                      std::span<const std::uint8_t> master_key,
                                      std::span<std::uint8_t> packet);

}  // namespace engine::outbound::shadowsocks
