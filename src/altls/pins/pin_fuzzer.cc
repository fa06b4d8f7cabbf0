// Reads arbitrary text as a published pin and as a host name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "altls/pins/pin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)altls::ParsePin(text);
  (void)altls::hostOnly(text);
  return 0;
}
