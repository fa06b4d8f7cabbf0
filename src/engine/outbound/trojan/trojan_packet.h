#pragma once
// A UDP flow over one Trojan connection: the UDP ASSOCIATE request goes out with the first
// datagram, then every datagram either way is one frame (request.h). Frames may be split across
// the stream's reads or share one. A frame the server sends that cannot be parsed ends the flow:
// after it, frame boundaries are lost.
// Thread-compatible, like every PacketConn.
#include <memory>
#include <string>

#include "engine/core/packet_stream.h"

namespace engine::outbound {

class TrojanPacketConn final : public StreamPacketConn {
 public:
  // `request` is the UDP ASSOCIATE request made by EncodeTrojanRequest.
  TrojanPacketConn(std::unique_ptr<Stream> next, std::string request)
      : StreamPacketConn(std::move(next)), request_(std::move(request)) {}

  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override;
  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination& to) override;

 private:
  std::string request_;  // sent with the first datagram, then empty
};

}  // namespace engine::outbound
