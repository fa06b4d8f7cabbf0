#pragma once
// The engine's monotonic clock, for the timers and time stamps of its periodic work (URL-test
// rounds, idle timeouts): the system's steady clock plus an offset that only ever grows. The
// offset stays zero in a running engine; tests move it forward with engine::testing::FakeTime
// instead of sleeping through intervals.
// Thread-safe.
#include <atomic>
#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>

#include "engine/core/stream.h"

namespace engine {

namespace testing {
class FakeTime;
}  // namespace testing

struct EngineClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<EngineClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                      duration(offset_.load(std::memory_order_relaxed)));
  }

 private:
  friend class testing::FakeTime;
  static inline std::atomic<rep> offset_{0};
};

using EngineTimer = net::basic_waitable_timer<EngineClock>;

}  // namespace engine
