// Reads arbitrary bytes as a provider's reply body, as a returned ABI value and as record text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "altls/lookup/chain_pins.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)altls::parseRPCReply("http://127.0.0.1:1/",
                             std::string_view(reinterpret_cast<const char*>(data), size));
  (void)altls::decodeResolveResult(bytes);
  (void)altls::pinSetFromRdata(bytes);
  return 0;
}
