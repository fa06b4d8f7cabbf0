#include "engine/inbound/mixed/session.h"

#include "base/scope_exit.h"
#include "engine/core/relay.h"
#include "engine/core/timeout.h"
#include "engine/inbound/mixed/session_internal.h"

namespace engine::inbound {
namespace internal {

net::awaitable<Result<void>> Session::Send(std::string_view bytes) {
  Result<std::size_t> n = co_await client_->Write(net::buffer(bytes));
  if (!n) co_return n.error();
  co_return Result<void>{};
}

net::awaitable<Result<std::unique_ptr<Stream>>> Session::Connect(std::string success_reply,
                                                                  std::string peek_bytes) {
  bool shown = false;
  PeekFunc peek = [&](std::chrono::steady_clock::time_point deadline)
      -> net::awaitable<Result<std::span<const std::uint8_t>>> {
    if (!peek_bytes.empty()) {
      if (shown) co_return std::span<const std::uint8_t>{};
      shown = true;
      co_return std::span(reinterpret_cast<const std::uint8_t*>(peek_bytes.data()),
                          peek_bytes.size());
    }
    if (!answered_) {
      answered_ = true;
      if (Result<void> sent = co_await Send(success_reply); !sent) co_return sent.error();
    }
    // Bytes the client pipelined behind its request are shown first; after that each call waits
    // for more, until the deadline. Waiting for readability (not a read) is what is cancelled at
    // the deadline, so no byte is ever lost to the race.
    if (shown || reader_.data().empty()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return std::span<const std::uint8_t>{};
      Result<void> ready = co_await WithTimeout(client_->WaitReadable(), deadline - now, "sniff");
      if (!ready) {
        if (ready.error().Is(ErrTimeout)) co_return std::span<const std::uint8_t>{};
        co_return ready.error();
      }
      Result<std::size_t> n = co_await reader_.More();
      if (!n) co_return n.error();
      if (*n == 0) co_return std::span<const std::uint8_t>{};
    }
    shown = true;
    const std::string_view data = reader_.data();
    co_return std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  };
  Result<std::unique_ptr<Stream>> remote = co_await connect_(meta_, peek);
  if (!remote) co_return remote.error();
  if (state_.closed) {
    (*remote)->Close();
    co_return Error(ErrClosed);
  }
  state_.remote = remote->get();
  co_return remote;
}

net::awaitable<Result<void>> Session::Answer(std::string_view reply) {
  if (answered_) co_return Result<void>{};
  answered_ = true;
  co_return co_await Send(reply);
}

void Session::Untrack(Stream* remote) {
  if (state_.remote == remote) state_.remote = nullptr;
}

net::awaitable<void> Session::RelayWith(std::unique_ptr<Stream> remote) {
  // Bytes the client sent behind its request are the start of the tunnel; they go out first.
  const std::string early = reader_.TakeRest();
  if (!early.empty()) {
    Result<std::size_t> w = co_await remote->Write(net::buffer(early));
    if (!w) {
      Untrack(remote.get());
      remote->Close();
      co_return;
    }
  }
  (void)co_await Relay(*client_, *remote, options_.idle_timeout);
  Untrack(remote.get());
}

}  // namespace internal

net::awaitable<void> ServeSession(std::unique_ptr<Stream> client, Metadata meta,
                                  const ConnectFunc& connect, const MixedOptions& options,
                                  SessionState& state) {
  state.client = client.get();
  internal::Session session(std::move(client), std::move(meta), connect, options, state);
  base::ScopeExit untrack([&] {
    session.client().Close();
    state.client = nullptr;
    state.remote = nullptr;
  });
  if (state.closed) co_return;

  // The client speaks first; silence or an immediate close just ends the connection.
  Result<void> first =
      co_await WithTimeout(session.reader().Need(1), options.handshake_timeout, "read first byte");
  if (!first) co_return;
  switch (session.reader().data()[0]) {
    case 0x05:
      co_await internal::ServeSocks5(session);
      break;
    case 0x04:
      co_await internal::ServeSocks4(session);
      break;
    default:
      co_await internal::ServeHttp(session);
      break;
  }
}

}  // namespace engine::inbound
