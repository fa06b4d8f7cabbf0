#pragma once
// Test support for the engine's unit tests: running coroutines to completion, an io_context run
// by threads as in the engine, waiting for a condition, and a port nothing listens on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/core/stream.h"

namespace engine::testing {

// Runs `work` to completion on `io`, bounded.
template <typename T>
std::optional<T> RunCo(net::io_context& io, net::awaitable<T> work,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { out = co_await std::move(work); }, net::detached);
  io.run_for(limit);
  io.restart();
  return out;
}

// Runs `work` on `io` and stops `io` as soon as it is done (for work that leaves readers running
// in the background, such as pooled connections), bounded.
template <typename T>
std::optional<T> RunCoAndStop(net::io_context& io, net::awaitable<T> work,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        out = co_await std::move(work);
        io.stop();
      },
      net::detached);
  io.run_for(limit);
  io.restart();
  return out;
}

// Runs `io` until `done` holds, `limit` at most.
inline bool RunUntil(net::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(10));
    io.restart();
  }
  return done();
}

// Polls `done` every 10 ms for at most `limit`.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Two threads run the io_context, as in the engine. Drain() lets them run out of work and says
// whether they did within `limit` (a stuck coroutine keeps them busy); the destructor stops them
// in any case.
class Threads {
 public:
  Threads() : work_(io.get_executor()) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        io.run();
        ++finished_;
      });
    }
  }
  ~Threads() {
    (void)Drain(std::chrono::seconds(0));
    io.stop();
    for (std::thread& t : threads_) t.join();
  }

  bool Drain(std::chrono::steady_clock::duration limit) {
    work_.reset();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (finished_ < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return finished_ == 2;
  }

  // Runs `make()` on a strand of its own and waits for it (20 s at most, then fails the test).
  template <typename T>
  std::optional<T> Run(std::function<net::awaitable<T>()> make) {
    std::future<T> f = net::co_spawn(net::make_strand(io), make(), net::use_future);
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      return std::nullopt;
    }
    return f.get();
  }
  void RunVoid(std::function<net::awaitable<void>()> make) {
    std::future<void> f = net::co_spawn(net::make_strand(io), make(), net::use_future);
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
    }
  }

  net::io_context io{2};

 private:
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
};

// A port on 127.0.0.1 where nothing listens right now.
inline std::uint16_t DeadPort() {
  net::io_context io;
  net::ip::tcp::acceptor a(io, net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace engine::testing
