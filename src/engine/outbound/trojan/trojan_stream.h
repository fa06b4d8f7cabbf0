#pragma once
// The client side of one Trojan connection over an established (normally TLS) stream. The
// request goes out with the first bytes the local side writes, so that it does not travel as a
// lone, recognisable record. When the local side reads first (a protocol where the server
// speaks first) and writes nothing within `coalesce_wait`, the request is sent alone so the
// target gets to answer. Reads pass through untouched: Trojan has no response header.
// Thread-compatible, like every Stream: one ReadSome and one Write may be pending at once.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "engine/core/stream.h"

namespace engine::outbound {

inline constexpr std::chrono::milliseconds kTrojanCoalesceWait{100};

class TrojanStream final : public Stream {
 public:
  // `request` is what EncodeTrojanRequest made for this connection.
  TrojanStream(std::unique_ptr<Stream> next, std::string request,
               std::chrono::steady_clock::duration coalesce_wait = kTrojanCoalesceWait)
      : next_(std::move(next)), request_(std::move(request)), coalesce_wait_(coalesce_wait) {}
  ~TrojanStream() override { Close(); }

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override;
  net::awaitable<Result<void>> WaitReadable() override;
  net::awaitable<Result<void>> ShutdownWrite() override;
  void Close() override;

 private:
  enum class RequestState {
    kPending,  // not sent; the next Write carries it
    kSending,  // a reader is sending it alone
    kSent,     // handed to the next stream
  };

  // Reader side: gives a Write `coalesce_wait_` to carry the request, then sends it alone.
  net::awaitable<Result<void>> RequestBeforeRead();
  // Writer side: waits while a reader is sending the request alone.
  net::awaitable<Result<void>> WaitWhileSending();
  // Parks the caller on `timer` until woken (cancelled) or expired; `slot` names the waiter.
  net::awaitable<void> Park(net::steady_timer& timer, net::steady_timer*& slot);
  static void Wake(net::steady_timer* waiter) {
    if (waiter != nullptr) waiter->cancel();
  }

  std::unique_ptr<Stream> next_;
  std::string request_;
  std::chrono::steady_clock::duration coalesce_wait_;
  RequestState state_ = RequestState::kPending;
  net::steady_timer* reader_waiting_ = nullptr;  // a reader waiting for a Write to send
  net::steady_timer* writer_waiting_ = nullptr;  // a writer waiting for the reader's send
  bool closed_ = false;
};

}  // namespace engine::outbound
