#pragma once
// UDP flows over one VLESS connection, framed over the stream (core/packet_stream.h).
// Thread-compatible, like every PacketConn.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/core/packet_stream.h"

namespace engine::outbound {

// The largest datagram a command-UDP flow sends; larger ones are dropped (as the reference
// client does).
inline constexpr std::size_t kVlessMaxUdpPayload = 8190;

// The payload length at the start of `in`; nullopt when fewer than 2 bytes are there.
std::optional<std::size_t> ParseVlessUdpLength(std::span<const std::uint8_t> in);

// Command UDP: the connection names one destination, and each datagram either way is
// length (2, big-endian) || payload. Datagrams for another destination are dropped (the callers
// open one flow per destination).
class VlessPacketConn final : public StreamPacketConn {
 public:
  // `next` is the VLESS stream whose request carries command UDP and `dest`.
  VlessPacketConn(std::unique_ptr<Stream> next, Destination dest)
      : StreamPacketConn(std::move(next)), dest_(std::move(dest)) {}

  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override;
  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination& to) override;

 private:
  Destination dest_;
};

// XUDP frames (xudp.h) inside a mux request: any destination per datagram, answers naming their
// source. Used with vision, which carries UDP no other way.
class XudpPacketConn final : public StreamPacketConn {
 public:
  // `next` is the VLESS stream whose request carries the mux command.
  explicit XudpPacketConn(std::unique_ptr<Stream> next) : StreamPacketConn(std::move(next)) {}

  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override;
  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination& to) override;

 private:
  bool first_ = true;      // the next datagram opens the session
  Destination last_from_;  // for answers whose meta names no source
};

}  // namespace engine::outbound
