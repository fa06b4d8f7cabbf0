/*
 * Two UDP connections over one VLESS stream, both framed through StreamPacketConn's ReadFrame,
 * TakeFrame and Send. VlessPacketConn writes a 2-byte big-endian length before each payload, and
 * every datagram belongs to the one destination in the request. XudpPacketConn leaves framing to
 * the XUDP helpers and keeps two things across calls: whether the next write opens the session,
 * and which source answers are attributed to.
 */
#include "engine/outbound/vless/vless_packet.h"

#include <string>

#include "engine/outbound/vless/xudp.h"

namespace engine::outbound {

// Example: bytes 01 2C give 0x01 << 8 | 0x2C = 300; bytes after the first two are not looked at.
std::optional<std::size_t> ParseVlessUdpLength(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  return static_cast<std::size_t>(in[0] << 8 | in[1]);
}

net::awaitable<Result<ReceivedPacket>> VlessPacketConn::ReadPacket(net::mutable_buffer buf) {
  Result<FrameHead> head = co_await ReadFrame(
      [](std::span<const std::uint8_t> in) -> Result<std::optional<FrameHead>> {
        // An empty head, not an error, while the two length bytes have not both arrived.
        const std::optional<std::size_t> length = ParseVlessUdpLength(in);
        if (!length) return std::optional<FrameHead>();
        return std::optional<FrameHead>(FrameHead{2, *length});
      },
      "vless udp read");
  if (!head) co_return head.error();
  // The source is always dest_, since command UDP names one destination for the whole connection.
  co_return ReceivedPacket{TakeFrame(*head, buf), dest_};
}

net::awaitable<Result<void>> VlessPacketConn::WritePacket(net::const_buffer buf,
                                                          const Destination& to) {
  if (to != dest_) {
    co_return Error(ErrPacketDropped, "vless udp write to " + to.ToString() +
                                          ": the flow carries only " + dest_.ToString());
  }
  if (buf.size() > kVlessMaxUdpPayload) {
    co_return Error(ErrPacketDropped, "vless udp write: datagram of " + std::to_string(buf.size()) +
                                          " bytes is too large");
  }
  std::string frame;
  frame.reserve(2 + buf.size());
  // kVlessMaxUdpPayload (8190) fits in 16 bits, so these two bytes hold the whole length; 300
  // bytes give 01 2C.
  frame.push_back(static_cast<char>(buf.size() >> 8));
  frame.push_back(static_cast<char>(buf.size() & 0xff));
  frame.append(static_cast<const char*>(buf.data()), buf.size());
  co_return co_await Send(frame, "vless udp write");
}

net::awaitable<Result<ReceivedPacket>> XudpPacketConn::ReadPacket(net::mutable_buffer buf) {
  for (;;) {
    XudpFrame frame;
    Result<FrameHead> head = co_await ReadFrame(
        [&frame](std::span<const std::uint8_t> in) -> Result<std::optional<FrameHead>> {
          Result<std::optional<XudpFrame>> parsed = ParseXudpFrame(in);
          if (!parsed) return parsed.error();
          if (!*parsed) return std::optional<FrameHead>();
          frame = std::move(**parsed);
          return std::optional<FrameHead>(FrameHead{frame.header_size, frame.length});
        },
        "xudp read");
    if (!head) co_return head.error();
    // Keep-alive frames are consumed into an empty buffer and skipped, so the caller sees only
    // datagrams.
    if (frame.keep_alive) {
      (void)TakeFrame(*head, net::mutable_buffer());
      continue;
    }
    if (frame.from) last_from_ = *frame.from;
    co_return ReceivedPacket{TakeFrame(*head, buf), last_from_};
  }
}

net::awaitable<Result<void>> XudpPacketConn::WritePacket(net::const_buffer buf,
                                                         const Destination& to) {
  if (buf.size() > kXudpMaxPayload) {
    co_return Error(ErrPacketDropped, "xudp write: datagram of " + std::to_string(buf.size()) +
                                          " bytes is too large");
  }
  std::string frame;
  Result<void> framed = AppendXudpFrame(
      first_, to, {static_cast<const std::uint8_t*>(buf.data()), buf.size()}, frame);
  if (!framed) co_return framed.error().Also(ErrPacketDropped).Wrap("xudp write");
  // Cleared only after framing succeeds, so a datagram refused by AppendXudpFrame leaves the next
  // one still opening the session.
  first_ = false;
  // Port 0 means no source is known yet; the first destination written then serves as the source
  // of answers until one names its own.
  if (last_from_.port == 0) last_from_ = to;
  co_return co_await Send(frame, "xudp write");
}

}  // namespace engine::outbound
