/*
 * Parses and builds the SOCKS5 UDP datagram header, leaving the address part to the shared SOCKS
 * address codec and adding the three leading RSV and FRAG bytes on both sides.
 */
#include "engine/inbound/mixed/socks_udp.h"

#include "engine/core/socks_address.h"

namespace engine::inbound {

Result<Socks5UdpHeader> ParseSocks5UdpHeader(std::span<const std::uint8_t> d) {
  // RSV(2) FRAG(1), then the address in SOCKS5 form.
  if (d.size() < 3) return Error::Msg("socks5 udp: short header");
  Result<std::optional<ParsedSocksAddress>> address = ParseSocksAddress(d.subspan(3));
  if (!address) return address.error().Wrap("socks5 udp");
  // An empty optional means the address ran past the end of the datagram, which is reported the
  // same as a short header.
  if (!*address) return Error::Msg("socks5 udp: short header");
  if ((*address)->dest.is_name() && (*address)->dest.name().empty()) {
    return Error::Msg("socks5 udp: empty domain name");
  }
  return Socks5UdpHeader{d[2], std::move((*address)->dest), 3 + (*address)->size};
}

Result<std::string> Socks5UdpHeaderFor(const Destination& from) {
  std::string out(3, '\0');
  if (Result<void> r = AppendSocksAddress(from, out); !r) return r.error().Wrap("socks5 udp");
  return out;
}

}  // namespace engine::inbound
