#pragma once
// Deadlines for coroutine work. Asio 1.26 has no cancel_after, so the work races a timer; the
// loser is cancelled through every coroutine layer below it.
#include <chrono>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/core/stream.h"

namespace engine {

// Runs `work`; when it has not finished after `limit`, cancels it and returns an error of kind
// ErrTimeout reading "<context>: i/o timeout".
template <typename T>
net::awaitable<Result<T>> WithTimeout(net::awaitable<Result<T>> work,
                                      std::chrono::steady_clock::duration limit,
                                      std::string context) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  auto won = co_await (std::move(work) || timer.async_wait(kAwaitResult));
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return Error(ErrTimeout).Wrap(context);
}

}  // namespace engine
