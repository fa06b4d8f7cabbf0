#pragma once
// Datagram flows carried in frames over one stream (Trojan's UDP, VLESS's UDP and XUDP): the
// shared part of those PacketConns, which own the stream, buffer what it delivers and take one
// whole frame at a time off the front, however the frames are split across reads.
// Thread-compatible, like every PacketConn.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/core/buffered_reader.h"
#include "engine/core/packet.h"

namespace engine {

class StreamPacketConn : public PacketConn {
 public:
  ~StreamPacketConn() override { next_->Close(); }
  void Close() override { next_->Close(); }

 protected:
  explicit StreamPacketConn(std::unique_ptr<Stream> next)
      : next_(std::move(next)), reader_(*next_) {}

  struct FrameHead {
    std::size_t header_size = 0;  // bytes before the payload
    std::size_t length = 0;       // of the payload
  };
  // Reads a frame's head from the front of the unread bytes: nullopt when they end first; an
  // error when the bytes cannot be a frame (which ends the flow: its framing is lost).
  using ParseHead = std::function<Result<std::optional<FrameHead>>(std::span<const std::uint8_t>)>;

  // Reads until `parse` finds a head and the whole frame is buffered. Errors: parse's, and the
  // stream's wrapped with `context` (ErrUnexpectedEof when it ends inside a frame).
  net::awaitable<Result<FrameHead>> ReadFrame(const ParseHead& parse, std::string_view context);
  // Copies the buffered frame's payload into `buf` (cut to its size), drops the frame, and
  // returns the bytes copied.
  std::size_t TakeFrame(const FrameHead& head, net::mutable_buffer buf);
  // Writes `bytes` whole to the stream; errors wrapped with `context`.
  net::awaitable<Result<void>> Send(std::string_view bytes, std::string_view context);

 private:
  std::unique_ptr<Stream> next_;
  BufferedReader reader_;
};

}  // namespace engine
