/*
 * Checks the fake-IP pools against concrete ranges. The tests cover allocation order and
 * wrap-around, eviction when the sequence reaches a mapped address, refusal of missing or
 * too-small ranges, restoring only onto an identical range, and mirrored maps after concurrent
 * allocation.
 */
#include "engine/dns/fakeip.h"

#include <thread>

#include <gtest/gtest.h>

namespace engine::dns {
namespace {

using base::Result;

using boost::asio::ip::make_address;

option::Prefix P(const char* ip, int bits) { return {make_address(ip), bits}; }

// Turns an error into "error: <message>", so success and failure compare as a single string.
std::string Ip(FakeIpStore& store, const std::string& name, bool v6 = false) {
  Result<boost::asio::ip::address> ip = store.Allocate(name, v6);
  return ip ? ip->to_string() : "error: " + ip.error().message();
}

TEST(FakeIp, AllocatesFromBasePlusTwoAndWrapsBeforeTheLastAddress) {
  // A /29 whose host bits are set in the document: the base is 10.0.0.0, the last .7.
  auto store = *FakeIpStore::Create(P("10.0.0.5", 29), P("fc00::", 18));
  // The /29 has limit 7, so offsets 2..6 give .2 through .6.
  const char* want[] = {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Ip(*store, "n" + std::to_string(i)), want[i]);
  EXPECT_EQ(Ip(*store, "n1"), "10.0.0.3");  // a known name keeps its address
  // The sequence wraps to .2, dropping n0's mapping for the new name.
  EXPECT_EQ(Ip(*store, "late"), "10.0.0.2");
  EXPECT_EQ(store->Lookup(make_address("10.0.0.2")), "late");
  EXPECT_EQ(Ip(*store, "n0"), "10.0.0.3");  // n0 is new again and takes the next address
  EXPECT_EQ(store->Lookup(make_address("10.0.0.3")), "n0");
  // n1 lost .3 to n0 just above, so it is new as well and takes .4, evicting n2.
  EXPECT_EQ(Ip(*store, "n1"), "10.0.0.4");

  EXPECT_EQ(Ip(*store, "a", true), "fc00::2");
  EXPECT_EQ(store->Lookup(make_address("fc00::2")), "a");
  // Contains accepts the last address .7, though it is never handed out; .8 lies outside the /29.
  EXPECT_TRUE(store->Contains(make_address("10.0.0.7")));
  EXPECT_FALSE(store->Contains(make_address("10.0.0.8")));
  EXPECT_EQ(store->Lookup(make_address("10.0.0.6")), "n4");  // not reached again yet
}

TEST(FakeIp, RefusesMissingAndTooSmallRanges) {
  auto v4_only = *FakeIpStore::Create(P("198.18.0.0", 15), std::nullopt);
  EXPECT_EQ(Ip(*v4_only, "a", true), "error: missing IPv6 fakeip address range");
  auto v6_only = *FakeIpStore::Create(std::nullopt, P("fc00::", 18));
  EXPECT_EQ(Ip(*v6_only, "a"), "error: missing IPv4 fakeip address range");
  auto tiny = FakeIpStore::Create(P("10.0.0.0", 31), std::nullopt);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(), "inet4_range: prefix too small");
  // A /30 has exactly one address to hand out, again and again.
  auto one = *FakeIpStore::Create(P("10.0.0.0", 30), std::nullopt);
  EXPECT_EQ(Ip(*one, "a"), "10.0.0.2");
  // The cursor wraps straight back to 2, so b evicts a.
  EXPECT_EQ(Ip(*one, "b"), "10.0.0.2");
  // Offset 1 is never handed out, so .1 maps to no name.
  EXPECT_FALSE(one->Lookup(make_address("10.0.0.1")));
}

TEST(FakeIp, RestoresOnlyWhenTheRangeIsTheSame) {
  auto store = *FakeIpStore::Create(P("198.18.0.0", 15), std::nullopt);
  Ip(*store, "a");
  Ip(*store, "b");
  // After a got .2 and b got .3, the cursor stands at 4.
  const FakeIpState saved = store->Snapshot();

  auto same = *FakeIpStore::Create(P("198.18.0.0", 15), std::nullopt);
  same->Restore(saved);
  EXPECT_EQ(same->Lookup(make_address("198.18.0.3")), "b");
  EXPECT_EQ(Ip(*same, "c"), "198.18.0.4");  // the cursor came back too

  auto other = *FakeIpStore::Create(P("198.18.0.0", 16), std::nullopt);
  other->Restore(saved);
  EXPECT_FALSE(other->Lookup(make_address("198.18.0.3")));
  // The /16 differs from the saved /15, so nothing is restored and allocation starts again at .2.
  EXPECT_EQ(Ip(*other, "c"), "198.18.0.2");
}

TEST(FakeIp, ConcurrentAllocationsKeepBothDirectionsConsistent) {
  // A /24 hands out offsets 2..254, which is 253 addresses for up to 400 names, so the threads
  // keep evicting each other's mappings.
  auto store = *FakeIpStore::Create(P("10.0.0.0", 24), std::nullopt);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i)
        (void)store->Allocate("n" + std::to_string((i * 7 + t) % 400), false);
    });
  }
  for (auto& t : threads) t.join();
  const FakeIpState state = store->Snapshot();
  for (const auto& [name, offset] : state.v4->names) {
    // The address is rebuilt as the base's integer plus the offset, a different path from
    // AddressOf, and must lead back to the same name.
    const auto ip = make_address("10.0.0.0").to_v4().to_uint() + static_cast<std::uint32_t>(offset);
    EXPECT_EQ(store->Lookup(boost::asio::ip::address_v4(ip)), name);
  }
}

}  // namespace
}  // namespace engine::dns
