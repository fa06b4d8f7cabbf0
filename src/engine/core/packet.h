#pragma once
// Datagrams, the second shape of traffic beside Stream. A PacketConn carries whole packets, each
// addressed on its own, so one flow may reach several destinations (a SOCKS5 UDP association, a
// UDP flow from the TUN, trojan's and Shadowsocks' UDP); a protocol that ties a flow to one
// destination (VLESS) opens a tunnel per destination behind the same interface.
// Thread-compatible, like Stream: used from one strand at a time; one ReadPacket and one
// WritePacket may be pending at once, and Close may be called while they are.
#include <cstddef>

#include "engine/core/destination.h"
#include "engine/core/errors.h"
#include "engine/core/stream.h"

namespace engine {

// The largest payload of one packet (a UDP datagram over IPv4 or IPv6 without jumbograms).
inline constexpr std::size_t kMaxPacketSize = 65535;

// An outbound that cannot carry the connection's network ("UDP is not supported by outbound: X",
// "TCP is not supported by outbound: X").
inline constexpr base::ErrorKind ErrNetworkNotSupported{"network not supported"};
// WritePacket could not send this one packet (a name that does not resolve, a packet too large
// for the carrier, an address family the flow cannot reach); the flow itself goes on. Any other
// error from WritePacket ends the flow.
inline constexpr base::ErrorKind ErrPacketDropped{"packet dropped"};

struct ReceivedPacket {
  std::size_t size = 0;
  // For a flow an outbound opened: the remote the packet came from. For a flow an inbound
  // accepted: the destination the client sent it to.
  Destination from;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Reads one whole packet into `buf`. A packet longer than `buf` is cut to its size and the
  // rest dropped, as a UDP socket does; callers pass kMaxPacketSize to lose nothing. After an
  // error or Close the flow is unusable.
  virtual net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) = 0;
  // Sends `buf` as one packet to `to`. A packet that cannot be sent (too large for the carrier,
  // a destination the flow cannot reach) fails that packet only, with ErrPacketDropped, when the
  // flow stays usable.
  virtual net::awaitable<Result<void>> WritePacket(net::const_buffer buf,
                                                   const Destination& to) = 0;
  // Releases the flow; pending operations complete with an error. Idempotent.
  virtual void Close() = 0;
};

}  // namespace engine
