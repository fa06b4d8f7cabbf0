#pragma once
// Carries a datagram flow between the PacketConn an inbound accepted and the one an outbound
// opened for it.
#include <chrono>

#include "engine/core/packet.h"

namespace engine {

// How long a UDP flow lives without a packet in either direction.
inline constexpr std::chrono::minutes kUdpIdleTimeout{5};

// Relays packets both ways: each packet the client sends is written to `remote` towards the
// destination it named (ReceivedPacket::from on the client's side), and each packet from
// `remote` is written back to the client with the address it came from. A packet that cannot be
// sent (ErrPacketDropped) is lost alone; any other error in either direction, Close of either
// side, or `idle_timeout` without a packet moving ends the relay and closes both sides.
// Holds one kMaxPacketSize buffer per direction while it runs.
// Returns the first error (ErrTimeout for the idle timeout, ErrClosed when a side was closed).
// REQUIRES: both conns are used only from the caller's strand while this runs.
net::awaitable<Result<void>> RelayPackets(PacketConn& client, PacketConn& remote,
                                          std::chrono::steady_clock::duration idle_timeout);

}  // namespace engine
