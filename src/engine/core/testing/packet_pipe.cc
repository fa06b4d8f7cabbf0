/*
 * Builds an in-memory pair of PacketConn ends that share one PacketShared. Each end writes to its
 * own queue and reads the other end's. A reader with nothing to read sleeps on a timer that never
 * expires by itself, and the writer cancels that timer to wake it. Closing either end closes both:
 * pending reads wake and end with ErrClosed.
 */
#include "engine/core/testing/packet_pipe.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>

#include <boost/asio/steady_timer.hpp>

namespace engine::testing {
namespace {

struct Queued {
  std::string data;
  Destination to;
};

struct PacketShared {
  explicit PacketShared(net::any_io_executor ex)
      : wake{net::steady_timer(ex, std::chrono::steady_clock::time_point::max()),
             net::steady_timer(ex, std::chrono::steady_clock::time_point::max())} {}
  std::deque<Queued> queue[2];  // queue[i]: written by end i, read by end 1 - i
  net::steady_timer wake[2];    // wake[i]: the reader of queue[i] sleeps on it
  bool closed = false;
};

class PacketPipeEnd final : public PacketConn {
 public:
  PacketPipeEnd(std::shared_ptr<PacketShared> shared, int side)
      : shared_(std::move(shared)), side_(side) {}
  ~PacketPipeEnd() override { Close(); }

  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override {
    std::deque<Queued>& in = shared_->queue[1 - side_];
    net::steady_timer& wake = shared_->wake[1 - side_];
    while (!shared_->closed && in.empty()) {
      // The deadline is set back to max on each pass, so a wait can end only through cancel from a
      // write or Close. After waking, the loop checks the queue again.
      wake.expires_at(std::chrono::steady_clock::time_point::max());
      (void)co_await wake.async_wait(kAwaitResult);
    }
    // Closing is checked before the queue, so packets still queued at close are not delivered.
    if (shared_->closed) co_return Error(ErrClosed);
    Queued packet = std::move(in.front());
    in.pop_front();
    // A packet longer than buf is cut short, and the size reported is what was copied: a 100-byte
    // packet read into 64 bytes gives 64.
    const std::size_t n = std::min(buf.size(), packet.data.size());
    std::memcpy(buf.data(), packet.data.data(), n);
    // The writer's destination comes back as the reader's source, which is what echo tests
    // compare.
    co_return ReceivedPacket{n, std::move(packet.to)};
  }

  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination& to) override {
    if (shared_->closed) co_return Error(ErrClosed);
    shared_->queue[side_].push_back(
        {std::string(static_cast<const char*>(buf.data()), buf.size()), to});
    // If no reader is waiting, cancel has no effect. The reader finds the queue non-empty at its
    // next loop check and does not sleep.
    shared_->wake[side_].cancel();
    co_return Result<void>{};
  }

  void Close() override {
    // Both ends share the flag, so the second end's Close (its destructor included) does nothing.
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->wake[0].cancel();
    shared_->wake[1].cancel();
  }

 private:
  std::shared_ptr<PacketShared> shared_;
  int side_;
};

}  // namespace

std::pair<std::unique_ptr<PacketConn>, std::unique_ptr<PacketConn>> MakePacketPipe(
    net::any_io_executor ex) {
  auto shared = std::make_shared<PacketShared>(ex);
  // Both ends hold the shared state, so it lives until the second end is destroyed.
  return {std::make_unique<PacketPipeEnd>(shared, 0), std::make_unique<PacketPipeEnd>(shared, 1)};
}

}  // namespace engine::testing
