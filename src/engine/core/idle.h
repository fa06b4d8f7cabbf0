#pragma once
// Idle timeouts for relays: a watcher that sleeps until the last activity its caller records is
// a whole timeout in the past.
#include <chrono>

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

}  // namespace engine
