#pragma once
// Test support: a round of datagrams through a flow towards UDP echo origins.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/packet.h"

namespace engine::testing {

// Sends each payload to its destination on `flow` and reads one answer after each, which must
// come back from that destination with the same bytes.
inline net::awaitable<Result<void>> ExpectEchoes(
    PacketConn& flow, std::vector<std::pair<Destination, std::string>> sends) {
  std::string buf(kMaxPacketSize, '\0');
  for (const auto& [to, payload] : sends) {
    if (Result<void> w = co_await flow.WritePacket(net::buffer(payload), to); !w) {
      co_return w.error();
    }
    Result<ReceivedPacket> got = co_await flow.ReadPacket(net::buffer(buf));
    if (!got) co_return got.error();
    EXPECT_EQ(got->from, to);
    EXPECT_EQ(buf.substr(0, got->size), payload);
  }
  co_return Result<void>{};
}

}  // namespace engine::testing
