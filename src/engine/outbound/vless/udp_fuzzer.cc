// Feeds arbitrary server bytes, split at fuzzed points, to the read paths of both VLESS UDP
// flows: length-prefixed datagrams (command UDP) and XUDP frames.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/scripted_stream.h"
#include "engine/outbound/vless/vless_packet.h"

namespace {

void ReadAll(engine::PacketConn& conn) {
  static boost::asio::io_context io;  // one for every run: making one costs more than a run
  (void)engine::testing::RunCo(io, [&]() -> boost::asio::awaitable<int> {
    std::vector<char> buf(512);
    for (int i = 0; i < 64; ++i) {
      auto packet = co_await conn.ReadPacket(boost::asio::buffer(buf));
      if (!packet) break;
    }
    co_return 0;
  }());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the chunk size the bytes arrive in.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto script = engine::testing::ScriptedStream::Split(bytes, chunk);
  const engine::Destination dest =
      engine::Destination::Address(boost::asio::ip::make_address("127.0.0.1"), 53);
  engine::outbound::VlessPacketConn plain(std::make_unique<engine::testing::ScriptedStream>(script),
                                          dest);
  ReadAll(plain);
  engine::outbound::XudpPacketConn xudp(std::make_unique<engine::testing::ScriptedStream>(script));
  ReadAll(xudp);
  return 0;
}
