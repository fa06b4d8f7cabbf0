// Feeds hostile bytes, as a sequence of records, to the ShadowTLS client's record readers: the
// handshake filter (ServerHello random, tagged ApplicationData records) and the data phase (late
// handshake records, HMAC-checked frames). Nothing may crash; no record may exceed its bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/outbound/shadowtls/framing.h"

namespace stls = engine::outbound::shadowtls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  stls::HandshakeFilter filter("fuzz-pass");
  const std::uint8_t sr[32] = {1};
  std::optional<stls::DataPhase> phase;
  bool data_phase = false;
  while (!in.empty()) {
    auto whole = stls::WholeRecord(in);
    if (!whole || !*whole) break;
    if (**whole > stls::kHeaderSize + stls::kMaxRecordBody) __builtin_trap();
    const auto record = in.first(**whole);
    in = in.subspan(**whole);
    if (!data_phase) {
      auto out = filter.Filter(record);
      if (!out) break;
      if (out->size() > record.size()) __builtin_trap();
      if (record[0] == stls::kChangeCipherSpec) {  // the input decides when the phase switches
        data_phase = true;
        std::optional<stls::RunningHmac> h;
        if (filter.saw_server_hello()) h.emplace(filter.TakeH());
        auto made = stls::DataPhase::Create(
            "fuzz-pass", filter.saw_server_hello() ? std::span<const std::uint8_t>(filter.server_random()) : std::span<const std::uint8_t>(sr),
            true, std::move(h));
        if (!made) break;
        phase.emplace(std::move(*made));
      }
      continue;
    }
    if (!phase->Open(record)) break;
  }
  return 0;
}
