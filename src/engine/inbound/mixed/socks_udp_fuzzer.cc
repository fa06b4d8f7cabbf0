// Feeds arbitrary datagrams to the SOCKS5 UDP header parser; what parses must encode back to the
// same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/inbound/mixed/socks_udp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  engine::Result<engine::inbound::Socks5UdpHeader> h = engine::inbound::ParseSocks5UdpHeader(in);
  if (!h) return 0;
  if (h->size > size) std::abort();
  engine::Result<std::string> again = engine::inbound::Socks5UdpHeaderFor(h->destination);
  // The encoder writes FRAG 0 and RSV 0; the rest must match what was read.
  if (!again || again->size() != h->size) std::abort();
  for (std::size_t i = 3; i < h->size; ++i) {
    if (static_cast<std::uint8_t>((*again)[i]) != data[i]) std::abort();
  }
  return 0;
}
