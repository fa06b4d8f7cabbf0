// Feeds arbitrary client bytes to the recogniser of a DNS query over TCP, whole and cut at every
// point, and checks that a decision never changes once made.
#include <cstddef>
#include <cstdint>

#include "engine/router/sniff_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  engine::router::CheckDecisionsStable(&engine::router::SniffDnsOverTcp, data, size);
  return 0;
}
