/*
 * Builds and parses Trojan wire data: the hex key derived from a password, the request header that
 * opens a connection, and the frames that carry UDP datagrams. Each writes destinations in the
 * SOCKS address form and separates fields with CRLF. UDP frames carry a two-byte length, so the
 * parser can tell a complete header from a partial one.
 */
#include "engine/outbound/trojan/request.h"

#include <openssl/evp.h>

#include "engine/core/socks_address.h"

namespace engine::outbound {
namespace {

constexpr std::string_view kCrlf = "\r\n";

}  // namespace

// SHA-224 gives 28 bytes, so the key is 56 lowercase hex characters. Each byte is written high
// nibble first, so 0x3a becomes "3a".
std::string TrojanKey(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

base::Result<std::string> EncodeTrojanRequest(std::string_view key, std::uint8_t command,
                                              const Destination& dest) {
  std::string out;
  // The reserve covers the key, CRLF (2), command (1), address type (1), a length-prefixed name of
  // up to 256, port (2) and CRLF (2). It is only a hint: appends still grow the string beyond it.
  out.reserve(key.size() + 2 + 1 + 1 + 256 + 2 + 2);
  out += key;
  out += kCrlf;
  out.push_back(static_cast<char>(command));
  if (base::Result<void> r = AppendSocksAddress(dest, out); !r) return r.error();
  out += kCrlf;
  return out;
}

base::Result<void> AppendTrojanUdpFrame(const Destination& dest,
                                        std::span<const std::uint8_t> payload, std::string& out) {
  // The length field has two bytes, so 65535 is the largest payload. Example: 1500 is written as
  // 0x05 0xdc.
  if (payload.size() > 0xffff) {
    return base::Error::Msg("udp packet too large: " + std::to_string(payload.size()) + " bytes");
  }
  if (base::Result<void> r = AppendSocksAddress(dest, out); !r) return r.error();
  out.push_back(static_cast<char>(payload.size() >> 8));  // Length, big-endian
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out += kCrlf;
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return {};
}

// An empty optional means more bytes are needed, because the address, the two length bytes or the
// CRLF is incomplete. The payload itself need not be present: header_size and length say where it
// lies.
base::Result<std::optional<TrojanUdpFrame>> ParseTrojanUdpFrame(std::span<const std::uint8_t> in) {
  base::Result<std::optional<ParsedSocksAddress>> address = ParseSocksAddress(in);
  if (!address) return address.error().Wrap("trojan udp frame");
  if (!*address) return std::optional<TrojanUdpFrame>();
  const std::size_t at = (*address)->size;
  if (in.size() < at + 4) return std::optional<TrojanUdpFrame>();
  if (in[at + 2] != '\r' || in[at + 3] != '\n') {
    return base::Error::Msg("trojan udp frame: missing CRLF after the length");
  }
  TrojanUdpFrame frame;
  frame.from = std::move((*address)->dest);
  frame.header_size = at + 4;
  // Example: length bytes 0x05 0xdc give 1500. The bytes are promoted to int before the shift, so
  // the high byte is kept.
  frame.length = static_cast<std::size_t>(in[at] << 8 | in[at + 1]);
  return std::optional<TrojanUdpFrame>(std::move(frame));
}

}  // namespace engine::outbound
