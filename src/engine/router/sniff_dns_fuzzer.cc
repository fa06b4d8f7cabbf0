// Feeds arbitrary client bytes to the recogniser of a DNS query over TCP, whole and cut at every
// point, and checks that a decision never changes once made: every prefix either needs more or
// gives exactly what the whole input gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/router/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using engine::router::SniffResult;
  using engine::router::SniffStatus;
  const std::span<const std::uint8_t> input(data, size);
  const SniffResult whole = engine::router::SniffDnsOverTcp(input);
  for (std::size_t n = 0; n < size; ++n) {
    const SniffResult part = engine::router::SniffDnsOverTcp(input.first(n));
    if (part.status == SniffStatus::kNeedMore) continue;
    if (part.status != whole.status || part.domain != whole.domain) std::abort();
  }
  return 0;
}
