/*
 * Tests of TcpNat with small port ranges and explicit times, so that running out of ports and
 * Expire's deadlines can be reached without waiting. They check that only a bare SYN opens an
 * entry, that a flow keeps its port, that Accept succeeds once, and that a released entry lives
 * through kClosedGrace before its port is given out again.
 */
#include "engine/inbound/tun/nat.h"

#include <gtest/gtest.h>

#include "engine/inbound/tun/packet.h"

namespace engine::inbound::tun {
namespace {

TcpFlow Flow(std::uint16_t src_port) {
  return {boost::asio::ip::make_address("172.18.0.1"), src_port,
          boost::asio::ip::make_address("10.232.0.2"), 443};
}

TEST(TcpNatTest, ConnectionsNeedASynAndKeepTheirPort) {
  TcpNat nat(2000, 2002);
  const auto now = TcpNat::Clock::now();
  EXPECT_FALSE(nat.FromClient(Flow(1), kTcpAck, now)) << "no entry without a SYN";
  EXPECT_FALSE(nat.FromClient(Flow(1), kTcpSyn | kTcpAck, now)) << "a SYN-ACK opens nothing";
  const auto port = nat.FromClient(Flow(1), kTcpSyn, now);
  ASSERT_TRUE(port);
  EXPECT_EQ(nat.FromClient(Flow(1), kTcpSyn, now), port) << "a retransmitted SYN";
  EXPECT_EQ(nat.FromClient(Flow(1), kTcpAck, now), port);
  EXPECT_EQ(nat.FromKernel(*port), Flow(1));
  EXPECT_EQ(nat.Accept(*port), Flow(1));
  EXPECT_FALSE(nat.Accept(*port)) << "accepted once";
  EXPECT_FALSE(nat.FromKernel(2001));
}

TEST(TcpNatTest, PortsAreFreedOnlyAfterTheConnectionAndItsGrace) {
  // Only ports 2000 and 2001, so a third SYN finds none free.
  TcpNat nat(2000, 2001);
  const auto t0 = TcpNat::Clock::now();
  const auto a = nat.FromClient(Flow(1), kTcpSyn, t0);
  const auto b = nat.FromClient(Flow(2), kTcpSyn, t0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(nat.FromClient(Flow(3), kTcpSyn, t0)) << "every port in use";
  ASSERT_TRUE(nat.Accept(*a));
  ASSERT_TRUE(nat.Accept(*b));

  // An accepted connection lives however quiet it is; an ended one only for the grace period.
  nat.Release(*a, t0);
  // One second before the grace ends, the released entry still translates.
  nat.Expire(t0 + TcpNat::kClosedGrace - std::chrono::seconds(1));
  EXPECT_EQ(nat.FromKernel(*a), Flow(1)) << "closing packets still translate";
  nat.Expire(t0 + TcpNat::kClosedGrace + std::chrono::hours(1));
  EXPECT_FALSE(nat.FromKernel(*a));
  EXPECT_EQ(nat.FromKernel(*b), Flow(2));
  // Flow(3) gets a's port, the only one freed, because b is accepted and never released.
  EXPECT_EQ(nat.FromClient(Flow(3), kTcpSyn, t0), a) << "the freed port is given out again";
  // The used entries are now b and Flow(3).
  EXPECT_EQ(nat.size(), 2u);
}

TEST(TcpNatTest, ANewConnectionOnEndedAddressesGetsAFreshPort) {
  TcpNat nat(2000, 2010);
  const auto now = TcpNat::Clock::now();
  const auto first = nat.FromClient(Flow(1), kTcpSyn, now);
  ASSERT_TRUE(first && nat.Accept(*first));
  nat.Release(*first, now);
  // The flow's entry is released, so this SYN opens a new one while the old one lasts out its
  // grace.
  const auto second = nat.FromClient(Flow(1), kTcpSyn, now);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(nat.FromKernel(*first), Flow(1)) << "the old connection's last packets";

  // Never accepted (the listener never saw it): dropped after a minute without packets.
  const auto stray = nat.FromClient(Flow(9), kTcpSyn, now);
  ASSERT_TRUE(stray);
  // Expiring at exactly kUnacceptedLimit after the last packet already removes the entry.
  nat.Expire(now + TcpNat::kUnacceptedLimit);
  EXPECT_FALSE(nat.FromKernel(*stray));
}

}  // namespace
}  // namespace engine::inbound::tun
