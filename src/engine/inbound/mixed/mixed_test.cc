#include "engine/inbound/mixed/mixed.h"

#include <array>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "engine/core/limits.h"
#include "engine/core/loopback_server.h"
#include "engine/outbound/direct/direct.h"
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace engine::inbound {
namespace {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Polls `done` every 10 ms for at most 10 s.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A mixed inbound on 127.0.0.1 whose connections leave through the direct outbound, run by two
// threads as in the engine, and an echo server to reach through it.
class MixedInboundTest : public ::testing::Test {
 protected:
  ~MixedInboundTest() override {
    if (inbound) inbound->Close();
    (void)WaitFor([&] { return !inbound || inbound->active_sessions() == 0; });
    work.reset();
    for (std::thread& t : threads) t.join();
  }

  void Listen(MixedOptions options) {
    options.listen = tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    Result<std::unique_ptr<MixedInbound>> in = MixedInbound::Listen(
        io.get_executor(), std::move(options),
        [this](const Metadata& meta) { return direct.Dial(meta.destination); });
    ASSERT_TRUE(in) << in.error().message();
    inbound = std::move(*in);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  // Connections that connect and then send nothing, so that each holds a session (or a place in
  // the listen queue) until closed.
  std::vector<tcp::socket> Flood(int count) {
    std::vector<tcp::socket> out;
    for (int i = 0; i < count; ++i) {
      out.emplace_back(client_io);
      boost::system::error_code ec;
      out.back().connect(inbound->local_endpoint(), ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    return out;
  }

  // A SOCKS5 CONNECT to the echo server through the inbound; returns what came back.
  std::string EchoThroughProxy() {
    tcp::socket s(client_io);
    boost::system::error_code ec;
    s.connect(inbound->local_endpoint(), ec);
    if (ec) return "connect: " + ec.message();
    const timeval limit{10, 0};  // every read below is bounded
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::uint16_t port = echo.port();
    const std::array<unsigned char, 13> request = {0x05,
                                                   0x01,
                                                   0x00,  // no authentication
                                                   0x05,
                                                   0x01,
                                                   0x00,
                                                   0x01,
                                                   127,
                                                   0,
                                                   0,
                                                   1,  // CONNECT 127.0.0.1
                                                   static_cast<unsigned char>(port >> 8),
                                                   static_cast<unsigned char>(port & 0xff)};
    net::write(s, net::buffer(request), ec);
    std::array<unsigned char, 12> reply{};
    net::read(s, net::buffer(reply), ec);
    if (ec) return "socks reply: " + ec.message();
    if (reply[1] != 0x00 || reply[3] != 0x00) return "socks refused";
    net::write(s, net::buffer(std::string("ping")), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::string got(4, '\0');
    net::read(s, net::buffer(got), ec);
    if (ec) return "echo: " + ec.message();
    return got;
  }

  engine::testing::LoopbackServer echo{engine::testing::LoopbackServer::EchoAfterEof};
  outbound::DirectOutbound direct{"direct"};
  net::io_context io{2};
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  net::io_context client_io;
  std::unique_ptr<MixedInbound> inbound;
};

// With the process out of descriptors, accepting fails until the flood ends; the inbound backs
// off rather than giving up, and serves the next client once descriptors are free again.
TEST_F(MixedInboundTest, ServesAgainAfterDescriptorsRunOut) {
  Listen({});
  // Queued before accepting starts, so that they, not the inbound, hold the test's descriptors.
  std::vector<tcp::socket> flood = Flood(200);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  base::ScopeExit restore([&] { setrlimit(RLIMIT_NOFILE, &saved); });
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + 20;  // room for about 20 sessions
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  inbound->Start();
  ASSERT_TRUE(WaitFor([&] { return inbound->active_sessions() >= 10; }));
  EXPECT_LT(inbound->active_sessions(), flood.size());

  flood.clear();  // the flood ends
  EXPECT_EQ(EchoThroughProxy(), "ping");
}

// Beyond the cap, connections wait in the listen queue; each ending session lets one more in.
TEST_F(MixedInboundTest, SessionCapHoldsFurtherConnectionsBack) {
  MixedOptions options;
  options.max_sessions = 4;
  Listen(options);
  inbound->Start();
  std::vector<tcp::socket> flood = Flood(10);
  ASSERT_TRUE(WaitFor([&] { return inbound->active_sessions() == 4; }));
  std::this_thread::sleep_for(100ms);  // time for a fifth session to show, were there one
  EXPECT_EQ(inbound->active_sessions(), 4u);

  flood.clear();
  EXPECT_EQ(EchoThroughProxy(), "ping");
}

TEST(DescriptorLimitTest, RaisedToTheHardLimitAndCapDerivedFromIt) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  base::ScopeExit restore([&] { setrlimit(RLIMIT_NOFILE, &saved); });
  if (saved.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit below 1024";

  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(DefaultMaxSessions(), (1024 - kReservedDescriptors) / 2);
  low.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(DefaultMaxSessions(), 16u);

  RaiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  if (saved.rlim_max == RLIM_INFINITY) {
    EXPECT_GT(now.rlim_cur, 100u);
  } else {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
}

}  // namespace
}  // namespace engine::inbound
