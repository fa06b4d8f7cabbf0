#pragma once
// The SOCKS5 address form (ATYP, address, port big-endian): SOCKS5 UDP datagrams, and the
// Trojan, Shadowsocks and AnyTLS headers that name a stream's target or a packet's address.
// Thread-safe: pure functions.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "engine/core/destination.h"

namespace engine {

// Appends `dest` to `out`. A name is sent as given (not resolved); one longer than 255 bytes
// cannot be encoded and fails with "domain name too long: <length> bytes".
base::Result<void> AppendSocksAddress(const Destination& dest, std::string& out);

struct ParsedSocksAddress {
  Destination dest;
  std::size_t size = 0;  // bytes taken from the input
};
// Reads an address at the start of `in`: nullopt when `in` ends before it does; an error for an
// unknown ATYP ("unknown address type 0x..").
base::Result<std::optional<ParsedSocksAddress>> ParseSocksAddress(std::span<const std::uint8_t> in);

}  // namespace engine
