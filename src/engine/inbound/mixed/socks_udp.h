#pragma once
// The SOCKS5 UDP encapsulation (RFC 1928 section 7): every datagram between the client and the
// association's UDP port starts with RSV(2) FRAG(1) ATYP DST.ADDR DST.PORT, naming where the
// client sends it to or where an answer came from. Datagrams are outside input: a malformed
// one is an error for that datagram only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/core/destination.h"
#include "engine/core/stream.h"

namespace engine::inbound {

struct Socks5UdpHeader {
  std::uint8_t frag = 0;
  Destination destination;
  std::size_t size = 0;  // bytes of header before the payload
};

// Parses the header at the start of `datagram`. Errors: a short datagram, an unknown address
// type, an empty domain name.
Result<Socks5UdpHeader> ParseSocks5UdpHeader(std::span<const std::uint8_t> datagram);

// The header naming `from` (FRAG 0), for an answer sent back to the client. Error: a name
// longer than 255 bytes.
Result<std::string> Socks5UdpHeaderFor(const Destination& from);

}  // namespace engine::inbound
