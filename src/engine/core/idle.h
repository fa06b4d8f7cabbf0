#pragma once
// Idle timeouts for relays: a watcher that sleeps until the last activity its caller records is
// a whole timeout in the past.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/core/stream.h"

namespace engine {

// Returns true once `last_activity` (which the caller moves forward as traffic flows) lies
// `idle_timeout` in the past, or false when cancelled first.
// REQUIRES: `last_activity` is written only on the caller's strand and outlives the wait.
inline net::awaitable<bool> UntilIdle(const std::chrono::steady_clock::time_point& last_activity,
                                      std::chrono::steady_clock::duration idle_timeout) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    const std::chrono::steady_clock::time_point deadline = last_activity + idle_timeout;
    if (std::chrono::steady_clock::now() >= deadline) co_return true;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(kAwaitResult);
    if (ec) co_return false;
  }
}

// What the two copy loops of a relay share: its two ends (Stream or PacketConn), the time of the
// last traffic for UntilIdle, and the first error, on which both ends are closed so that the
// other loop returns too.
template <typename End>
struct RelayEnds {
  End& client;
  End& remote;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::optional<Error> first_error;

  void Fail(Error e) {
    if (!first_error) first_error = std::move(e);
    client.Close();
    remote.Close();
  }
};

}  // namespace engine
