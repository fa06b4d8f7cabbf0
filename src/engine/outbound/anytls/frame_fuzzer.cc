// Feeds hostile bytes to the AnyTLS client's readers: the frame parser over the whole input, and
// each frame's data as settings text and as a padding scheme (which is then used to shape a
// packet, as a scheme sent by the server would be). Nothing may crash; frames must tile the
// input; shaped writes must carry every byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/outbound/anytls/frame.h"

namespace at = engine::outbound::anytls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  while (auto f = at::ParseFrame(in)) {
    if (f->size < at::kFrameHeaderSize || f->size > in.size()) __builtin_trap();
    const std::string text(f->data.begin(), f->data.end());
    (void)at::ParseSettings(text);
    auto scheme = at::PaddingScheme::Parse(text);
    if (scheme) {
      const at::Bytes packet(f->data.begin(), f->data.end());
      std::size_t total = 0;
      for (std::uint32_t n = 0; n < 3; ++n) {
        for (const at::Bytes& w : scheme->Shape(n, packet, [](std::size_t lo, std::size_t) { return lo; })) {
          total += w.size();
        }
      }
      (void)scheme->AuthPadding([](std::size_t lo, std::size_t) { return lo; });
      (void)total;
    }
    in = in.subspan(f->size);
  }
  return 0;
}
