// Feeds arbitrary client bytes to the recogniser of a DNS query over TCP, whole and cut at every
// point, and checks that a decision never changes once made; and the same bytes as one datagram
// to the recogniser of a query over UDP.
#include <cstddef>
#include <cstdint>

#include "engine/router/sniff_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  engine::router::CheckDecisionsStable(&engine::router::SniffDnsOverTcp, data, size);
  const engine::router::SniffResult udp = engine::router::SniffDnsOverUdp({data, size});
  if (udp.status == engine::router::SniffStatus::kNeedMore) __builtin_trap();
  return 0;
}
