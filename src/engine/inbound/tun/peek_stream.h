#pragma once
// An accepted TCP connection whose first bytes can be looked at before it is routed (for
// sniffing) without being lost: what Peek reads is kept and handed out again by ReadSome before
// anything newer. Thread-compatible, like every Stream.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/core/tcp_stream.h"

namespace engine::inbound::tun {

class PeekStream final : public Stream {
 public:
  // The most that Peek keeps; a recogniser needing more gives up.
  static constexpr std::size_t kMaxPeek = 16 * 1024;

  explicit PeekStream(std::unique_ptr<TcpStream> next) : next_(std::move(next)) {}

  // Reads once more, waiting until `deadline` at most, and returns every byte read so far. At
  // the deadline, at the end of the stream, on an error or with kMaxPeek bytes kept, returns
  // what there is without reading.
  net::awaitable<Result<std::span<const std::uint8_t>>> Peek(
      std::chrono::steady_clock::time_point deadline);
  // Ends the connection with a reset rather than an orderly close, so the application sees the
  // failure at once.
  void Reset();

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    return next_->Write(buf);
  }
  net::awaitable<Result<void>> WaitReadable() override;
  net::awaitable<Result<void>> ShutdownWrite() override { return next_->ShutdownWrite(); }
  void Close() override { next_->Close(); }

 private:
  std::unique_ptr<TcpStream> next_;
  std::vector<std::uint8_t> kept_;
  std::size_t offset_ = 0;
  bool ended_ = false;  // the peer's end of stream was seen while peeking
};

}  // namespace engine::inbound::tun
