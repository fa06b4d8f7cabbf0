// Feeds arbitrary datagrams to the Shadowsocks UDP opener under a fixed key, and seals then opens
// what it is given as a payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/outbound/shadowsocks/packet.h"

namespace ss = engine::outbound::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ss::Method* method = *ss::LookupMethod("aes-128-gcm");
  static const ss::Bytes key = *ss::MasterKey(*method, "fuzz");
  std::vector<std::uint8_t> packet(data, data + size);
  (void)ss::OpenPacket(*method, key, packet);

  const engine::Destination to =
      engine::Destination::Address(boost::asio::ip::make_address("127.0.0.1"), 53);
  base::Result<ss::Bytes> sealed = ss::SealPacket(*method, key, to, {data, size});
  if (!sealed) std::abort();
  base::Result<ss::OpenedPacket> opened = ss::OpenPacket(*method, key, *sealed);
  if (!opened || opened->from != to || opened->payload.size() != size) std::abort();
  return 0;
}
