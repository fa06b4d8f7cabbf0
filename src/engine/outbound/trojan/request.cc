#include "engine/outbound/trojan/request.h"

#include <openssl/evp.h>

namespace engine::outbound {
namespace {

// SOCKS5 address types (ATYP).
constexpr char kAtypIpv4 = 0x01;
constexpr char kAtypDomain = 0x03;
constexpr char kAtypIpv6 = 0x04;
constexpr std::string_view kCrlf = "\r\n";

}  // namespace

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
  out.reserve(key.size() + 2 + 1 + 1 + 256 + 2 + 2);
  out += key;
  out += kCrlf;
  out.push_back(static_cast<char>(command));
  if (dest.is_name()) {
    const std::string& name = dest.name();
    // The length byte is all a name has for framing.
    if (name.size() > 255) {
      return base::Error::Msg("domain name too long: " + std::to_string(name.size()) + " bytes");
    }
    out.push_back(kAtypDomain);
    out.push_back(static_cast<char>(name.size()));
    out += name;
  } else if (dest.address().is_v4()) {
    out.push_back(kAtypIpv4);
    for (unsigned char b : dest.address().to_v4().to_bytes()) out.push_back(static_cast<char>(b));
  } else {
    out.push_back(kAtypIpv6);
    for (unsigned char b : dest.address().to_v6().to_bytes()) out.push_back(static_cast<char>(b));
  }
  out.push_back(static_cast<char>(dest.port >> 8));  // DST.PORT, big-endian
  out.push_back(static_cast<char>(dest.port & 0xff));
  out += kCrlf;
  return out;
}

}  // namespace engine::outbound
