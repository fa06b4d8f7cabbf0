// Feeds arbitrary bytes to the ClientHello parser and, when they parse, to the JA3 and JA4
// computations. Nothing may crash; a parsed hello must fingerprint to well-formed strings.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/tls/fingerprint/client_hello.h"

namespace fp = engine::tls::fingerprint;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::Result<fp::ParsedClientHello> h = fp::ParseClientHello(std::span(data, size));
  if (!h) {
    if (!h.error().Is(fp::ErrMalformedHello)) __builtin_trap();
    return 0;
  }
  if (fp::Ja3(*h, false).size() != 32 || fp::Ja3(*h, true).size() != 32) __builtin_trap();
  const std::string ja4 = fp::Ja4(*h);
  if (ja4.size() != 36 || ja4[10] != '_' || ja4[23] != '_') __builtin_trap();
  (void)fp::Ja4Raw(*h);
  return 0;
}
