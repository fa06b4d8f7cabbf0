#include "engine/tls/tls13/session.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/tls/tls13/key_schedule.h"

namespace engine::tls13 {
namespace {

using namespace std::chrono_literals;
using Clock = SessionTicket::Clock;

// Builds a ticket whose one-byte identity `id` lets tests tell tickets apart; the PSK stays empty
// because no test reads it.
SessionTicket Ticket(std::uint8_t id, Clock::time_point received, std::chrono::seconds lifetime) {
  SessionTicket t;
  t.cipher_suite = kTlsAes128GcmSha256;
  t.ticket = {id};
  t.lifetime = lifetime;
  t.received = received;
  return t;
}

TEST(SessionTicketTest, LifetimeAndObfuscatedAge) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    std::chrono::seconds lifetime;
    Clock::duration age;
    bool expired;
  } cases[] = {
      {10s, 0s, false},
      {10s, 9999ms, false},
      {10s, 10s, true},
      {10s, 1h, true},
      // Never past seven days, whatever the server says.
      {std::chrono::seconds(30 * 24 * 3600), std::chrono::hours(7 * 24), true},
      {std::chrono::seconds(30 * 24 * 3600), std::chrono::hours(7 * 24 - 1), false},
  };
  // Each row checks a ticket received at t0 against t0 + age; on failure the message prints the
  // lifetime in seconds and the raw age count.
  for (const Case& c : cases) {
    EXPECT_EQ(Ticket(1, t0, c.lifetime).Expired(t0 + c.age), c.expired)
        << c.lifetime.count() << " s, age " << c.age.count();
  }
  SessionTicket t = Ticket(1, t0, 100s);
  t.age_add = 0xfffffff0u;
  EXPECT_EQ(t.ObfuscatedAge(t0 + 1500ms), 1500u - 16u);  // wraps modulo 2^32
  EXPECT_EQ(t.ObfuscatedAge(t0), 0xfffffff0u);
}

TEST(SessionCacheTest, EachTicketIsTakenOnceNewestFirst) {
  SessionCache cache;
  const Clock::time_point t0 = Clock::now();
  cache.Put("a", Ticket(1, t0, 60s));
  cache.Put("a", Ticket(2, t0, 60s));
  cache.Put("b", Ticket(3, t0, 60s));
  // Ticket 2 was put last, so it comes back first.
  std::optional<SessionTicket> got = cache.Take("a", t0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ticket, std::vector<std::uint8_t>{2});
  got = cache.Take("a", t0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ticket, std::vector<std::uint8_t>{1});
  EXPECT_FALSE(cache.Take("a", t0).has_value());  // used up: never offered twice
  EXPECT_EQ(cache.Count("b"), 1u);
  EXPECT_FALSE(cache.Take("c", t0).has_value());
}

TEST(SessionCacheTest, ExpiredTicketsAreNeverReturnedAndDropped) {
  SessionCache cache;
  const Clock::time_point t0 = Clock::now();
  cache.Put("a", Ticket(1, t0, 100s));
  cache.Put("a", Ticket(2, t0, 10s));  // newest, but short-lived
  // At t0+20s, ticket 2 (10s) has expired and is discarded on the way down, so ticket 1 (100s) is
  // returned and "a" is left with no tickets.
  std::optional<SessionTicket> got = cache.Take("a", t0 + 20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ticket, std::vector<std::uint8_t>{1});
  cache.Put("a", Ticket(3, t0, 10s));
  // Ticket 3 was received at t0 with 10s, so at t0+200s it has expired; Take drops it and erases
  // the now empty key.
  EXPECT_FALSE(cache.Take("a", t0 + 200s).has_value());
  EXPECT_EQ(cache.Count("a"), 0u);
  cache.Put("a", Ticket(4, t0, 0s));  // a lifetime of zero: do not keep
  EXPECT_EQ(cache.Count("a"), 0u);
}

TEST(SessionCacheTest, BoundedPerKeyAndInKeys) {
  SessionCache cache(/*max_keys=*/2, /*per_key=*/2);
  const Clock::time_point t0 = Clock::now();
  for (std::uint8_t i = 1; i <= 3; ++i) cache.Put("a", Ticket(i, t0, 60s));
  EXPECT_EQ(cache.Count("a"), 2u);  // the oldest made room
  cache.Put("b", Ticket(9, t0, 60s));
  // The puts stamped "a" with 3 and "b" with 4, so with two keys already held, "a" has the
  // smallest stamp and is evicted.
  cache.Put("c", Ticket(9, t0, 60s));  // "a" was given a ticket longest ago
  EXPECT_EQ(cache.Count("a"), 0u);
  EXPECT_EQ(cache.Count("b"), 1u);
  EXPECT_EQ(cache.Count("c"), 1u);
}

}  // namespace
}  // namespace engine::tls13
