/*
 * Builds and opens single Shadowsocks UDP datagrams for the classic methods. SealPacket writes
 * salt, SOCKS address and payload into one buffer, then encrypts the address and payload in place
 * under a subkey derived from the master key and that salt. OpenPacket reverses this in place on
 * the caller's buffer: it derives the same subkey from the leading salt, authenticates and
 * decrypts, then splits the plaintext into the source address and the payload. Both refuse any
 * method whose family is not kClassic before touching data.
 */
#include "engine/outbound/shadowsocks/packet.h"

#include "engine/core/socks_address.h"
#include "platform/crypto/crypto.h"

namespace engine::outbound::shadowsocks {

base::Result<Bytes> SealPacket(const Method& method, std::span<const std::uint8_t> master_key,
                               const Destination& to, std::span<const std::uint8_t> payload) {
  if (method.family != Family::kClassic) {
    return base::Error::Msg("shadowsocks: UDP is not supported with method " +
                            std::string(method.name));
  }
  std::string address;
  if (base::Result<void> r = AppendSocksAddress(to, address); !r) return r.error();
  const std::size_t salt_size = method.key_size;
  // One allocation holds the whole datagram. With a key_size of 16, a 7-byte IPv4 address and 100
  // payload bytes, the buffer is 16 + 7 + 100 + kTagSize, and the trailing kTagSize bytes are left
  // free for Seal's output past the plaintext.
  Bytes out(salt_size + address.size() + payload.size() + kTagSize);
  if (base::Result<void> r = platform::crypto::RandomBytes(std::span(out.data(), salt_size)); !r) {
    return r.error().Wrap("shadowsocks: salt");
  }
  std::uint8_t* plain = out.data() + salt_size;
  std::copy(address.begin(), address.end(), plain);
  std::copy(payload.begin(), payload.end(), plain + address.size());
  // The subkey comes from the salt just drawn into the front of `out`, so each datagram is sealed
  // under its own key.
  base::Result<Bytes> key = Subkey(method, master_key, std::span(out.data(), salt_size));
  if (!key) return key.error();
  base::Result<Aead> aead = Aead::Create(method, *key, true);
  if (!aead) return aead.error();
  if (base::Result<void> r = aead->Seal({plain, address.size() + payload.size()}, plain); !r) {
    return r.error();
  }
  return out;
}

base::Result<OpenedPacket> OpenPacket(const Method& method,
                                      std::span<const std::uint8_t> master_key,
                                      std::span<std::uint8_t> packet) {
  if (method.family != Family::kClassic) {
    return base::Error::Msg("shadowsocks: UDP is not supported with method " +
                            std::string(method.name));
  }
  const std::size_t salt_size = method.key_size;
  // Anything shorter than salt plus tag cannot hold even an empty plaintext, so it is refused
  // before any key is derived.
  if (packet.size() < salt_size + kTagSize)
    return base::Error(ErrBadFrame, "shadowsocks: short packet");
  base::Result<Bytes> key = Subkey(method, master_key, packet.first(salt_size));
  if (!key) return key.error();
  base::Result<Aead> aead = Aead::Create(method, *key, false);
  if (!aead) return aead.error();
  std::span<std::uint8_t> sealed = packet.subspan(salt_size);
  // Decrypts over the sealed bytes themselves, so the caller's buffer is overwritten. A failed
  // check ends here with Open's error.
  if (base::Result<void> r = aead->Open(sealed, sealed.data()); !r) return r.error();
  std::span<std::uint8_t> plain = sealed.first(sealed.size() - kTagSize);
  base::Result<std::optional<ParsedSocksAddress>> address = ParseSocksAddress(plain);
  // A malformed address and a truncated one, shown by an empty optional, both become ErrBadFrame.
  if (!address) return base::Error(ErrBadFrame, address.error().message());
  if (!*address) return base::Error(ErrBadFrame, "shadowsocks: packet without a whole address");
  // The payload span points into `packet`, so it is valid only while the caller keeps that buffer
  // unchanged.
  return OpenedPacket{std::move((*address)->dest), plain.subspan((*address)->size)};
}

}  // namespace engine::outbound::shadowsocks
