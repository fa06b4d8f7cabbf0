// Reads arbitrary bytes as a DNS answer, the way the lookups do: header, questions, then every
// answer's header and data.
#include <cstddef>
#include <cstdint>

#include "platform/dns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::dns::Reader r(std::span<const std::uint8_t>(data, size));
  if (!r.ReadHeader() || !r.SkipQuestions()) return 0;
  for (;;) {
    auto h = r.AnswerHeader();
    if (!h || !*h) return 0;
    if (!r.RecordData()) return 0;
  }
}
