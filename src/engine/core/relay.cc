#include "engine/core/relay.h"

#include <memory>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/core/idle.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

using RelayState = RelayEnds<Stream>;

// Holds its buffer only while data flows: it waits for the source to become readable without
// one, so an idle connection costs no relay buffers.
net::awaitable<void> Copy(Stream& from, Stream& to, RelayState& state, const char* direction) {
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (!buf) {
      Result<void> ready = co_await from.WaitReadable();
      if (!ready) {
        state.Fail(ready.error().Wrap(direction));
        co_return;
      }
      buf = std::make_unique_for_overwrite<char[]>(kRelayBufferSize);
    }
    Result<std::size_t> n = co_await from.ReadSome(net::buffer(buf.get(), kRelayBufferSize));
    if (!n) {
      state.Fail(n.error().Wrap(direction));
      co_return;
    }
    if (*n == 0) {
      buf.reset();
      Result<void> shut = co_await to.ShutdownWrite();
      if (!shut) state.Fail(shut.error().Wrap(direction));
      co_return;
    }
    state.last_activity = Clock::now();
    Result<std::size_t> w = co_await to.Write(net::buffer(buf.get(), *n));
    if (!w) {
      state.Fail(w.error().Wrap(direction));
      co_return;
    }
    state.last_activity = Clock::now();
    // A short read means the source is drained for now: give the buffer back while it idles.
    if (*n < kRelayBufferSize) buf.reset();
  }
}

// Returns only on idle timeout (after closing both sides) or when cancelled.
net::awaitable<void> Watchdog(RelayState& state, Clock::duration idle_timeout) {
  const bool idle = co_await UntilIdle(state.last_activity, idle_timeout);
  if (idle) state.Fail(Error(ErrTimeout).Wrap("relay idle"));
}

}  // namespace

net::awaitable<Result<void>> Relay(Stream& client, Stream& remote, Clock::duration idle_timeout) {
  using namespace net::experimental::awaitable_operators;
  RelayState state{client, remote, Clock::now(), std::nullopt};
  co_await ((Copy(client, remote, state, "upload") && Copy(remote, client, state, "download")) ||
            Watchdog(state, idle_timeout));
  client.Close();
  remote.Close();
  if (state.first_error) co_return *state.first_error;
  co_return Result<void>{};
}

}  // namespace engine
