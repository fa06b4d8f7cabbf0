// Feeds arbitrary bytes to the two parsers of untrusted input in this module: the server side's
// ClientHello key-share search (and the opening behind it) and the client's certificate check.
// Nothing may crash, and random bytes must never pass as genuine or authentic.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/tls/reality/reality.h"
#include "engine/tls/reality/testing/server_side.h"

namespace reality = engine::tls::reality;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const std::array<std::uint8_t, 32> server_private{7};
  const reality::ShortId accepted[] = {reality::ShortId{}};
  (void)reality::FindClientX25519Share(in);
  if (reality::OpenSessionId(in, server_private, accepted)) __builtin_trap();
  const reality::AuthKey key;
  if (reality::IsGenuineCertificate(in, key)) __builtin_trap();
  return 0;
}
