#include "altls/lookup/pin_cache.h"

#include <gtest/gtest.h>

namespace altls {
namespace {

const std::string kA = std::string(64, 'a');

PinSet Pins(std::chrono::nanoseconds ttl, bool empty = false) {
  PinSet p;
  if (!empty) p.Digests = {kA};
  p.ttl = ttl;
  return p;
}

TEST(PinCache, Lifetimes) {
  using std::chrono::seconds;
  const Clock::time_point t0{};
  struct Case {
    PinSet pins;
    seconds lifetime;
  } cases[] = {
      {Pins(seconds(60)), seconds(60)},   {Pins(seconds(300)), seconds(300)},
      {Pins(seconds(301)), seconds(300)}, {Pins(seconds(0)), seconds(300)},
      {Pins(seconds(-5)), seconds(300)},  {Pins(seconds(60), true), seconds(20)},
  };
  for (const Case& c : cases) {
    pinCache cache;
    cache.put("n", c.pins, t0);
    EXPECT_TRUE(cache.get("n", t0 + c.lifetime - std::chrono::nanoseconds(1)));
    EXPECT_FALSE(cache.get("n", t0 + c.lifetime)) << "expiry must lie strictly after now";
  }
}

TEST(PinCache, EvictsInFirstInsertionOrder) {
  const Clock::time_point t0{};
  pinCache cache;
  for (int i = 0; i < 512; ++i)
    cache.put("n" + std::to_string(i), Pins(std::chrono::seconds(60)), t0);
  // Using or replacing the first name does not move it in the order.
  EXPECT_TRUE(cache.get("n0", t0));
  cache.put("n0", Pins(std::chrono::seconds(100)), t0);
  EXPECT_EQ(cache.size(), 512u);
  cache.put("n512", Pins(std::chrono::seconds(60)), t0);
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_FALSE(cache.get("n0", t0));
  EXPECT_TRUE(cache.get("n1", t0));
  EXPECT_TRUE(cache.get("n512", t0));
}

}  // namespace
}  // namespace altls
