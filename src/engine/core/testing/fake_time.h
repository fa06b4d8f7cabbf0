#pragma once
// Test support: moving the engine's clock forward instead of sleeping through an interval.
// Every timer of the engine's clock, in every io_context of the process, sees the move.
#include <memory>

#include <boost/asio/io_context.hpp>

#include "engine/core/clock.h"

namespace engine::testing {

class FakeTime {
 public:
  // Moves the clock forward by `d` and wakes `io`, whose timers that are now due then fire
  // without waiting for the wait the reactor had already started. Any thread.
  static void Advance(net::io_context& io, EngineClock::duration d) {
    EngineClock::offset_.fetch_add(d.count(), std::memory_order_relaxed);
    // A timer due before every other one makes the reactor compute its next wait again, from
    // the moved clock.
    auto nudge = std::make_shared<EngineTimer>(io);
    nudge->expires_at(EngineClock::time_point::min());
    nudge->async_wait([nudge](const boost::system::error_code&) {});
  }
};

}  // namespace engine::testing
