// Feeds arbitrary bytes to every handshake-message parser and to the handshake framing (pushed in
// pieces of varying size). Nothing may crash; malformed input must come back as errors.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/tls/tls13/messages.h"
#include "engine/tls/tls13/signature.h"

namespace tls13 = engine::tls13;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)tls13::ParseClientHello(in);
  (void)tls13::ParseServerHello(in);
  static constexpr std::uint16_t kOffered[] = {0x0000, 0x0010, 0x001c, 0x000a, 0x4469};
  (void)tls13::ParseEncryptedExtensions(in, kOffered);
  (void)tls13::ParseCertificate(in);
  (void)tls13::ParseCertificateVerify(in);
  (void)tls13::ParseNewSessionTicket(in);
  (void)tls13::ParseKeyUpdate(in);
  (void)tls13::CertificatePublicKeyInfo(in);

  // The framing, fed in pieces whose sizes come from the input itself.
  tls13::HandshakeReader reader;
  std::size_t off = 0;
  while (off < size) {
    const std::size_t piece = std::min<std::size_t>(size - off, 1 + data[off] % 64);
    if (!reader.Push(in.subspan(off, piece))) break;
    off += piece;
    while (std::optional<tls13::HandshakeReader::Message> m = reader.Next()) {
      if (m->message.size() != m->body.size() + 4) __builtin_trap();
    }
  }
  return 0;
}
