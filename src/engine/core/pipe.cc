/*
 * Builds an in-memory Stream pair over one Shared state holding a Direction per writer. Write
 * appends a copy of the bytes as a chunk and cancels the reader's timer. ReadSome and WaitReadable
 * sleep on that never-expiring timer until a chunk, an end of stream or their own Close wakes
 * them. Close marks its own direction ended and wakes both timers, so the peer reads end of stream
 * and a waiting read of its own fails with ErrClosed.
 */
#include "engine/core/pipe.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "engine/core/errors.h"

namespace engine {
namespace {

// One direction: bytes written and not yet read, and whether the writer is done.
struct Direction {
  explicit Direction(net::any_io_executor ex)
      : wake(ex, std::chrono::steady_clock::time_point::max()) {}
  std::deque<std::string> chunks;
  std::size_t offset = 0;  // into chunks.front()
  bool eof = false;
  net::steady_timer wake;  // a waiting reader sleeps on it; a writer cancels it
};

struct Shared {
  explicit Shared(net::any_io_executor ex) : dir{Direction(ex), Direction(ex)} {}
  Direction dir[2];  // dir[i]: written by end i, read by end 1 - i
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~PipeEnd() override { Close(); }

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    Direction& in = shared_->dir[1 - side_];
    // Each cancel only wakes the wait, so the loop rechecks and re-arms the timer before sleeping
    // again.
    while (!closed_ && in.chunks.empty() && !in.eof) {
      in.wake.expires_at(std::chrono::steady_clock::time_point::max());
      (void)co_await in.wake.async_wait(kAwaitResult);
    }
    if (closed_) co_return Error(ErrClosed);
    // Chunks left before the end are still read first; only an empty, ended direction returns 0.
    if (in.chunks.empty()) co_return std::size_t{0};
    const std::string& front = in.chunks.front();
    // One read never crosses chunks: with a 10-byte chunk at offset 4 and a 3-byte buffer, n is 3
    // and the offset becomes 7.
    const std::size_t n = std::min(buf.size(), front.size() - in.offset);
    std::memcpy(buf.data(), front.data() + in.offset, n);
    in.offset += n;
    if (in.offset == front.size()) {
      in.chunks.pop_front();
      in.offset = 0;
    }
    co_return n;
  }

  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    Direction& out = shared_->dir[side_];
    if (closed_) co_return Error(ErrClosed);
    if (out.eof) co_return Error(ErrIo, "write after shutdown");
    // An empty write adds no chunk, so no zero-length chunk is queued for a reader to take as end
    // of stream.
    if (buf.size() > 0) out.chunks.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    out.wake.cancel();
    co_return buf.size();
  }

  net::awaitable<Result<void>> WaitReadable() override {
    Direction& in = shared_->dir[1 - side_];
    while (!closed_ && in.chunks.empty() && !in.eof) {
      in.wake.expires_at(std::chrono::steady_clock::time_point::max());
      (void)co_await in.wake.async_wait(kAwaitResult);
    }
    if (closed_) co_return Error(ErrClosed);
    co_return Result<void>{};
  }

  net::awaitable<Result<void>> ShutdownWrite() override {
    Direction& out = shared_->dir[side_];
    out.eof = true;
    out.wake.cancel();
    co_return Result<void>{};
  }

  void Close() override {
    // A second Close, such as the one from the destructor, does nothing.
    if (closed_) return;
    closed_ = true;
    // The peer reads an end of stream; a read of ours that waits wakes and fails.
    shared_->dir[side_].eof = true;
    shared_->dir[side_].wake.cancel();
    shared_->dir[1 - side_].wake.cancel();
  }

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
  bool closed_ = false;
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MakePipe(net::any_io_executor ex) {
  auto shared = std::make_shared<Shared>(ex);
  return {std::make_unique<PipeEnd>(shared, 0), std::make_unique<PipeEnd>(shared, 1)};
}

}  // namespace engine
