// Feeds arbitrary bytes, split at a point the input chooses, to the client's downlink parsers:
// the response header and, behind it, the vision unframer. Nothing may crash; payload never
// exceeds the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/outbound/vless/request.h"
#include "engine/outbound/vless/vision.h"

namespace outbound = engine::outbound;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % size;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const outbound::VlessUserId id{};
  outbound::VlessResponseParser response;
  outbound::VisionFilter filter;
  outbound::VisionReader reader(filter, id, outbound::VisionSide::kServer);
  std::string out;
  for (auto part : {in.first(std::min(split, in.size())), in.subspan(std::min(split, in.size()))}) {
    auto used = response.Feed(part);
    if (!used) return 0;
    if (!response.done()) continue;
    if (!reader.Feed(part.subspan(*used), out)) return 0;
  }
  if (out.size() > in.size()) __builtin_trap();
  return 0;
}
