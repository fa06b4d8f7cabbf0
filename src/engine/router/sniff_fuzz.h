#pragma once
// Fuzzer support: runs a recogniser on the input whole and cut at every point, and aborts when a
// decision changes once made: every prefix must either need more or give exactly what the whole
// input gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/router/sniff.h"

namespace engine::router {

inline void CheckDecisionsStable(SniffResult (*sniff)(std::span<const std::uint8_t>),
                                 const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const SniffResult whole = sniff(input);
  for (std::size_t n = 0; n < size; ++n) {
    const SniffResult part = sniff(input.first(n));
    if (part.status == SniffStatus::kNeedMore) continue;
    if (part.status != whole.status || part.domain != whole.domain) std::abort();
  }
}

}  // namespace engine::router
