/*
 * Carries datagrams over a Trojan stream: ReadPacket parses frame headers through the base class's
 * ReadFrame and copies the payload out with TakeFrame. WritePacket frames each datagram behind the
 * UDP ASSOCIATE request while that request is still unsent.
 */
#include "engine/outbound/trojan/trojan_packet.h"

#include "engine/outbound/trojan/request.h"

namespace engine::outbound {

net::awaitable<Result<ReceivedPacket>> TrojanPacketConn::ReadPacket(net::mutable_buffer buf) {
  Destination from;
  Result<FrameHead> head = co_await ReadFrame(
      [&from](std::span<const std::uint8_t> in) -> Result<std::optional<FrameHead>> {
        Result<std::optional<TrojanUdpFrame>> frame = ParseTrojanUdpFrame(in);
        if (!frame) return frame.error();
        // An empty optional asks for more bytes; `from` is set only once a whole header has
        // parsed.
        if (!*frame) return std::optional<FrameHead>();
        from = (*frame)->from;
        return std::optional<FrameHead>(FrameHead{(*frame)->header_size, (*frame)->length});
      },
      "trojan udp read");
  if (!head) co_return head.error();
  co_return ReceivedPacket{TakeFrame(*head, buf), std::move(from)};
}

net::awaitable<Result<void>> TrojanPacketConn::WritePacket(net::const_buffer buf,
                                                           const Destination& to) {
  std::string out = std::move(request_);
  // A moved-from string's contents are unspecified; clearing it makes later datagrams go without
  // the request.
  request_.clear();
  const std::size_t request_size = out.size();
  Result<void> framed =
      AppendTrojanUdpFrame(to, {static_cast<const std::uint8_t*>(buf.data()), buf.size()}, out);
  if (!framed) {
    // Truncating to the request's length drops anything the failed append added.
    request_ = out.substr(0, request_size);  // still owed to the next datagram
    co_return framed.error().Also(ErrPacketDropped).Wrap("trojan udp write");
  }
  co_return co_await Send(out, "trojan udp write");
}

}  // namespace engine::outbound
