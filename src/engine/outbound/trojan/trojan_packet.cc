#include "engine/outbound/trojan/trojan_packet.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "engine/outbound/trojan/request.h"

namespace engine::outbound {

net::awaitable<Result<ReceivedPacket>> TrojanPacketConn::ReadPacket(net::mutable_buffer buf) {
  for (;;) {
    const std::string_view data = reader_.data();
    Result<std::optional<TrojanUdpFrame>> frame =
        ParseTrojanUdpFrame({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!frame) co_return frame.error();
    if (*frame) {
      const TrojanUdpFrame& f = **frame;
      if (Result<void> got = co_await reader_.Need(f.header_size + f.length); !got) {
        co_return got.error().Wrap("trojan udp read");
      }
      const std::size_t n = std::min(buf.size(), f.length);
      std::memcpy(buf.data(), reader_.data().data() + f.header_size, n);
      ReceivedPacket packet{n, f.from};
      reader_.Consume(f.header_size + f.length);
      co_return packet;
    }
    Result<std::size_t> more = co_await reader_.More();
    if (!more) co_return more.error().Wrap("trojan udp read");
    if (*more == 0) co_return Error(ErrUnexpectedEof).Wrap("trojan udp read");
  }
}

net::awaitable<Result<void>> TrojanPacketConn::WritePacket(net::const_buffer buf,
                                                           const Destination& to) {
  std::string out = std::move(request_);
  request_.clear();
  const std::size_t request_size = out.size();
  Result<void> framed =
      AppendTrojanUdpFrame(to, {static_cast<const std::uint8_t*>(buf.data()), buf.size()}, out);
  if (!framed) {
    request_ = out.substr(0, request_size);  // still owed to the next datagram
    co_return framed.error().Also(ErrPacketDropped).Wrap("trojan udp write");
  }
  Result<std::size_t> w = co_await next_->Write(net::buffer(out));
  if (!w) co_return w.error().Wrap("trojan udp write");
  co_return Result<void>{};
}

}  // namespace engine::outbound
