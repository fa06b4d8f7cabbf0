// Reads arbitrary bytes as the resolver's answer to a pin question and to an address question.
#include <cstddef>
#include <cstdint>

#include "altls/lookup/resolver_pins.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> answer(data, size);
  (void)altls::parseTLSAAnswer(answer, "_443._tcp.shop.veln.");
  (void)altls::parseAddrAnswer(answer, "shop.veln");
  return 0;
}
