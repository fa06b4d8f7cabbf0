/*
 * Wraps an accepted TCP stream so its first bytes can be inspected without being lost. Peek
 * appends what it reads to kept_. ReadSome hands kept_ out from offset_ before reading from next_
 * again, and ended_ records an end or a hard error seen while peeking.
 */
#include "engine/inbound/tun/peek_stream.h"

#include <algorithm>
#include <cstring>

#include "engine/core/timeout.h"

namespace engine::inbound::tun {

net::awaitable<Result<std::span<const std::uint8_t>>> PeekStream::Peek(
    std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (!ended_ && kept_.size() < kMaxPeek && now < deadline) {
    const std::size_t had = kept_.size();
    kept_.resize(kMaxPeek);
    Result<std::size_t> n = co_await WithTimeout(
        next_->ReadSome(net::buffer(kept_.data() + had, kMaxPeek - had)), deadline - now, "peek");
    kept_.resize(had + (n ? *n : 0));
    if (n && *n == 0) ended_ = true;
    // A timeout only ends this peek; any other error ends the stream.
    if (!n && !n.error().Is(ErrTimeout)) ended_ = true;
  }
  co_return std::span<const std::uint8_t>(kept_.data() + offset_, kept_.size() - offset_);
}

void PeekStream::Reset() {
  boost::system::error_code ignored;
  // Linger on with a zero timeout makes the close send a reset.
  next_->socket().set_option(net::socket_base::linger(true, 0), ignored);
  next_->Close();
}

net::awaitable<Result<std::size_t>> PeekStream::ReadSome(net::mutable_buffer buf) {
  if (offset_ < kept_.size()) {
    const std::size_t n = std::min(buf.size(), kept_.size() - offset_);
    std::memcpy(buf.data(), kept_.data() + offset_, n);
    offset_ += n;
    // Once drained, the buffer is freed and later reads go straight to next_.
    if (offset_ == kept_.size()) {
      kept_.clear();
      kept_.shrink_to_fit();
      offset_ = 0;
    }
    co_return n;
  }
  if (ended_) co_return std::size_t{0};
  co_return co_await next_->ReadSome(buf);
}

net::awaitable<Result<void>> PeekStream::WaitReadable() {
  if (offset_ < kept_.size() || ended_) co_return Result<void>{};
  co_return co_await next_->WaitReadable();
}

}  // namespace engine::inbound::tun
