/*
 * Implements the framing helpers for packet conns carried over one stream. ReadFrame grows the
 * BufferedReader until a whole frame sits at its front. TakeFrame copies that frame's payload out
 * and consumes it. Callers pass TakeFrame the head ReadFrame returned, before any further read,
 * since TakeFrame expects that frame at the front.
 */
#include "engine/core/packet_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace engine {

net::awaitable<Result<StreamPacketConn::FrameHead>> StreamPacketConn::ReadFrame(
    const ParseHead& parse, std::string_view context) {
  for (;;) {
    const std::string_view data = reader_.data();
    Result<std::optional<FrameHead>> head =
        parse({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!head) co_return head.error();
    if (*head) {
      const FrameHead h = **head;
      if (Result<void> got = co_await reader_.Need(h.header_size + h.length); !got) {
        co_return got.error().Wrap(context);
      }
      co_return h;
    }
    Result<std::size_t> more = co_await reader_.More();
    if (!more) co_return more.error().Wrap(context);
    // A zero-byte read is end of stream; it arriving before a whole head is an unexpected end.
    if (*more == 0) co_return Error(ErrUnexpectedEof).Wrap(context);
  }
}

std::size_t StreamPacketConn::TakeFrame(const FrameHead& head, net::mutable_buffer buf) {
  // A payload longer than `buf` is cut: 1500 bytes into a 1200-byte buffer copies 1200 and drops
  // the other 300 with the frame.
  const std::size_t n = std::min(buf.size(), head.length);
  if (n > 0) std::memcpy(buf.data(), reader_.data().data() + head.header_size, n);
  reader_.Consume(head.header_size + head.length);
  return n;
}

net::awaitable<Result<void>> StreamPacketConn::Send(std::string_view bytes,
                                                    std::string_view context) {
  Result<std::size_t> w = co_await next_->Write(net::buffer(bytes));
  if (!w) co_return w.error().Wrap(context);
  co_return Result<void>{};
}

}  // namespace engine
