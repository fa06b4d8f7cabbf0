/*
 * Writes and reads the SOCKS5 address form: one ATYP byte, then 4 address bytes for IPv4, 16 for
 * IPv6, or a length byte and that many name bytes, then the port as 2 big-endian bytes.
 * AppendSocksAddress adds it to the end of an output buffer. ParseSocksAddress reads it from the
 * start of an input buffer and gives the byte count it used, so the caller can go on to the
 * payload after it. Input that stops too soon is not an error: ParseSocksAddress returns nullopt
 * so the caller can wait for more bytes.
 */
#include "engine/core/socks_address.h"

#include <cstdio>

namespace engine {
namespace {

// ATYP values.
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

}  // namespace

base::Result<void> AppendSocksAddress(const Destination& dest, std::string& out) {
  if (dest.is_name()) {
    const std::string& name = dest.name();
    // The length goes in a single byte, so 255 is the longest name that fits.
    if (name.size() > 255) {
      return base::Error::Msg("domain name too long: " + std::to_string(name.size()) + " bytes");
    }
    out.push_back(static_cast<char>(kAtypDomain));
    out.push_back(static_cast<char>(name.size()));
    out += name;
  } else if (dest.address().is_v4()) {
    out.push_back(static_cast<char>(kAtypIpv4));
    for (unsigned char b : dest.address().to_v4().to_bytes()) out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(kAtypIpv6));
    for (unsigned char b : dest.address().to_v6().to_bytes()) out.push_back(static_cast<char>(b));
  }
  // Big-endian port, high byte first: 443 (0x01BB) is written as 0x01 then 0xBB.
  out.push_back(static_cast<char>(dest.port >> 8));
  out.push_back(static_cast<char>(dest.port & 0xff));
  return {};
}

base::Result<std::optional<ParsedSocksAddress>> ParseSocksAddress(
    std::span<const std::uint8_t> in) {
  // With no bytes at all the type is unknown, so this means "need more input", not an error.
  if (in.empty()) return std::optional<ParsedSocksAddress>();
  std::size_t host_size = 0;
  std::size_t at = 1;
  switch (in[0]) {
    case kAtypIpv4:
      host_size = 4;
      break;
    case kAtypIpv6:
      host_size = 16;
      break;
    case kAtypDomain:
      // A name's size is only known once its length byte has arrived.
      if (in.size() < 2) return std::optional<ParsedSocksAddress>();
      host_size = in[1];
      at = 2;
      break;
    default: {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02x", in[0]);
      return base::Error::Msg(std::string("unknown address type ") + text);
    }
  }
  // The total is the type byte (plus the length byte for a name), the host, and 2 port bytes. For
  // the name "a.io", at is 2, so it needs 2+4+2 = 8 bytes.
  if (in.size() < at + host_size + 2) return std::optional<ParsedSocksAddress>();
  const std::uint16_t port =
      static_cast<std::uint16_t>(in[at + host_size] << 8 | in[at + host_size + 1]);
  ParsedSocksAddress parsed;
  parsed.size = at + host_size + 2;
  if (in[0] == kAtypDomain) {
    parsed.dest = Destination::Name(
        std::string(reinterpret_cast<const char*>(in.data() + at), host_size), port);
  } else if (in[0] == kAtypIpv4) {
    boost::asio::ip::address_v4::bytes_type b;
    // For both IP types at is 1, so the address starts right after the ATYP byte.
    std::copy_n(in.begin() + 1, 4, b.begin());
    parsed.dest = Destination::Address(boost::asio::ip::address_v4(b), port);
  } else {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(in.begin() + 1, 16, b.begin());
    parsed.dest = Destination::Address(boost::asio::ip::address_v6(b), port);
  }
  return std::optional<ParsedSocksAddress>(std::move(parsed));
}

}  // namespace engine
