#pragma once
// Test support: two PacketConns joined in memory. A packet one end writes with WritePacket(buf,
// to) is read whole by the other end with ReceivedPacket::from == to, so the address passes
// through unchanged: a test can play both the client of an inbound flow (writing to the
// destination) and a remote peer (answering from its own address). Close of either end makes
// both ends' pending and later calls fail with ErrClosed.
// Thread-compatible: both ends belong to one io_context, used from one strand.
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "engine/core/packet.h"

namespace engine::testing {

std::pair<std::unique_ptr<PacketConn>, std::unique_ptr<PacketConn>> MakePacketPipe(
    net::any_io_executor ex);

}  // namespace engine::testing
