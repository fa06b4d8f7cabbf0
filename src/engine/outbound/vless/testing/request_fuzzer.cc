// Feeds arbitrary bytes to the test server's request parser. Nothing may crash; a parsed request
// never claims more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/outbound/vless/testing/server_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = engine::outbound::vless_testing::ParseVlessRequest({data, size});
  if (parsed && parsed->has_value() && (*parsed)->size > size) __builtin_trap();
  return 0;
}
