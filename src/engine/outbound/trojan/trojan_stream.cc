/*
 * Sends the Trojan request either coalesced with the first Write or, when a reader has waited
 * coalesce_wait_ with no Write, alone from the read side. state_ moves from kPending to kSending
 * to kSent, or from kPending straight to kSent when a Write carries the request. reader_waiting_
 * and writer_waiting_ point at the timer each side is parked on, so the other side or Close can
 * wake it by cancelling that timer.
 */
#include "engine/outbound/trojan/trojan_stream.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/scope_exit.h"

namespace engine::outbound {
namespace {

// 16 KiB is the largest TLS record payload.
constexpr std::size_t kCoalesceLimit = 16 * 1024;

}  // namespace

net::awaitable<void> TrojanStream::Park(net::steady_timer& timer, net::steady_timer*& slot) {
  slot = &timer;
  // Cleared on every exit, including a frame destroyed by cancellation.
  base::ScopeExit clear([&slot] { slot = nullptr; });
  // Expiry and cancellation resume alike; callers recheck state_ and closed_ afterwards.
  auto [ec] = co_await timer.async_wait(kAwaitResult);
  (void)ec;
}

net::awaitable<Result<void>> TrojanStream::RequestBeforeRead() {
  if (state_ != RequestState::kPending) co_return Result<void>{};
  net::steady_timer timer(co_await net::this_coro::executor, coalesce_wait_);
  co_await Park(timer, reader_waiting_);
  if (closed_) co_return Error(ErrClosed).Wrap("trojan read");
  if (state_ != RequestState::kPending) co_return Result<void>{};
  state_ = RequestState::kSending;
  // Runs even when the write fails, so a parked writer is released instead of waiting forever.
  base::ScopeExit done([this] {
    state_ = RequestState::kSent;
    request_.clear();
    Wake(writer_waiting_);
  });
  Result<std::size_t> w = co_await next_->Write(net::buffer(request_));
  if (!w) co_return w.error();
  co_return Result<void>{};
}

net::awaitable<Result<void>> TrojanStream::WaitWhileSending() {
  // Loops because a wake only means something changed; the timer never expires, so only Wake ends
  // a park.
  while (state_ == RequestState::kSending && !closed_) {
    net::steady_timer timer(co_await net::this_coro::executor,
                            net::steady_timer::time_point::max());
    co_await Park(timer, writer_waiting_);
  }
  if (closed_) co_return Error(ErrClosed).Wrap("trojan write");
  co_return Result<void>{};
}

net::awaitable<Result<std::size_t>> TrojanStream::ReadSome(net::mutable_buffer buf) {
  Result<void> sent = co_await RequestBeforeRead();
  if (!sent) co_return sent.error();
  co_return co_await next_->ReadSome(buf);
}

net::awaitable<Result<void>> TrojanStream::WaitReadable() {
  Result<void> sent = co_await RequestBeforeRead();
  if (!sent) co_return sent.error();
  co_return co_await next_->WaitReadable();
}

net::awaitable<Result<std::size_t>> TrojanStream::Write(net::const_buffer buf) {
  Result<void> ready = co_await WaitWhileSending();
  if (!ready) co_return ready.error();
  if (state_ == RequestState::kSent) co_return co_await next_->Write(buf);
  // Claimed before the first co_await, so a reader woken now finds the request no longer pending
  // and does not send it alone.
  state_ = RequestState::kSent;
  Wake(reader_waiting_);
  // One record's worth of payload rides with the request; the copy stays small whatever the
  // caller's buffer.
  const std::size_t head = std::min(buf.size(), kCoalesceLimit);
  std::string first = std::move(request_);
  request_.clear();
  first.append(static_cast<const char*>(buf.data()), head);
  Result<std::size_t> w = co_await next_->Write(net::buffer(first));
  if (!w) co_return w.error();
  if (head < buf.size()) {
    w = co_await next_->Write(buf + head);
    if (!w) co_return w.error();
  }
  co_return buf.size();
}

net::awaitable<Result<void>> TrojanStream::ShutdownWrite() {
  // The target must still learn who it is talking to, even when the client never wrote.
  Result<void> ready = co_await WaitWhileSending();
  if (!ready) co_return ready.error();
  // An empty Write sends the request alone before the half-close.
  if (state_ == RequestState::kPending) {
    Result<std::size_t> w = co_await Write(net::const_buffer());
    if (!w) co_return w.error();
  }
  co_return co_await next_->ShutdownWrite();
}

void TrojanStream::Close() {
  if (closed_) return;
  closed_ = true;
  next_->Close();
  Wake(reader_waiting_);
  Wake(writer_waiting_);
}

}  // namespace engine::outbound
