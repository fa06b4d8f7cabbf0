// Feeds arbitrary server bytes to the Trojan UDP frame parser; a parsed header must fit the
// input and encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/outbound/trojan/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto frame = engine::outbound::ParseTrojanUdpFrame(in);
  if (!frame || !*frame) return 0;
  const auto& f = **frame;
  if (f.header_size > size) std::abort();
  const std::size_t payload = std::min(f.length, size - f.header_size);
  std::string again;
  if (!engine::outbound::AppendTrojanUdpFrame(f.from, in.subspan(f.header_size, payload), again)) {
    std::abort();
  }
  if (payload == f.length &&
      again != std::string(reinterpret_cast<const char*>(data), f.header_size + f.length)) {
    std::abort();
  }
  return 0;
}
