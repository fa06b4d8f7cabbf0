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

net::awaitable<Result<std::unique_ptr<Stream>>> Session::Connect() {
  Result<std::unique_ptr<Stream>> remote = co_await connect_(meta_);
  if (!remote) co_return remote.error();
  if (state_.closed) {
    (*remote)->Close();
    co_return Error(ErrClosed);
  }
  state_.remote = remote->get();
  co_return remote;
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
