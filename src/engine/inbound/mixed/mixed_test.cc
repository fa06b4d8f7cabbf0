#include "engine/inbound/mixed/mixed.h"

#include <algorithm>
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
#include "engine/core/testing/loopback_server.h"
#include "engine/core/testing/udp_echo_server.h"
#include "engine/inbound/mixed/testing/socks5_udp_client.h"
#include "engine/outbound/direct/direct.h"
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace engine::inbound {
namespace {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Polls `done` every 10 ms for at most 10 s.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads from `s` until `end` has arrived (and returns everything read), the stream ends, or 10 s
// pass without data. Plain recv, since Asio's blocking reads ignore SO_RCVTIMEO.
// With an empty `end`, one read of at most `most` bytes.
std::string ReadUntil(tcp::socket& s, std::string_view end, std::size_t most = 4096) {
  const timeval limit{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  std::array<char, 4096> buf;
  while (end.empty() ? got.empty() : got.find(end) == std::string::npos) {
    const ssize_t n = ::recv(s.native_handle(), buf.data(), std::min(most, buf.size()), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  return got;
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
        [this](const Metadata& meta, PeekFunc) { return direct.Dial(meta.destination); });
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
    // Method choice (2 bytes), then the reply (10 bytes for an IPv4 address).
    std::string reply;
    while (reply.size() < 12) {
      const std::string more = ReadUntil(s, "", 12 - reply.size());
      if (more.empty()) return "socks reply: connection ended";
      reply += more;
    }
    if (reply[1] != 0x00 || reply[3] != 0x00) return "socks refused";
    net::write(s, net::buffer(std::string("ping")), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    return reply.substr(12) + ReadUntil(s, "ping");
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
#if defined(__SANITIZE_ADDRESS__)
  // With no descriptor left, the sanitizer runtime's own bookkeeping fails too and its vptr
  // check reports objects it can no longer inspect; the release build runs this test.
  GTEST_SKIP() << "descriptor exhaustion is not observable under the sanitizers";
#endif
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

// An origin on loopback that reads a request head, then: with "Expect: 100-continue", answers
// 100 Continue, reads the body and echoes it in a 200; otherwise answers 413 at once and reads
// the body to its end without looking at it.
void UploadOrigin(tcp::socket& s) {
  std::string head = ReadUntil(s, "\r\n\r\n");
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  std::string body = head.substr(end + 4);
  boost::system::error_code ec;
  if (head.find("Expect: 100-continue") == std::string::npos) {
    net::write(s,
               net::buffer(std::string("HTTP/1.1 413 Payload Too Large\r\n"
                                       "Content-Length: 0\r\nConnection: close\r\n\r\n")),
               ec);
    (void)ReadUntil(s, "never");
    return;
  }
  net::write(s, net::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), ec);
  body += ReadUntil(s, "hello");
  net::write(s,
             net::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body),
             ec);
}

// Through the HTTP proxy dialect, an upload does not wait for its whole body before the origin's
// answer comes back: the interim 100 Continue reaches a client that holds its body back for it,
// and an early final answer reaches a client still sending a large body.
TEST_F(MixedInboundTest, HttpUploadsSeeInterimAndEarlyResponses) {
  engine::testing::LoopbackServer origin(UploadOrigin);
  Listen({});
  inbound->Start();
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  boost::system::error_code ec;

  tcp::socket waits(client_io);
  waits.connect(inbound->local_endpoint(), ec);
  ASSERT_FALSE(ec) << ec.message();
  net::write(waits,
             net::buffer("POST http://" + host + "/up HTTP/1.1\r\nHost: " + host +
                         "\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"),
             ec);
  EXPECT_EQ(ReadUntil(waits, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  net::write(waits, net::buffer(std::string("hello")), ec);
  const std::string final_response = ReadUntil(waits, "hello");
  EXPECT_EQ(final_response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << final_response;
  EXPECT_NE(final_response.find("\r\n\r\nhello"), std::string::npos) << final_response;

  tcp::socket large(client_io);
  large.connect(inbound->local_endpoint(), ec);
  ASSERT_FALSE(ec) << ec.message();
  net::write(large,
             net::buffer("POST http://" + host + "/up HTTP/1.1\r\nHost: " + host +
                         "\r\nContent-Length: 4194304\r\n\r\n" + std::string(64 * 1024, 'x')),
             ec);
  const std::string early = ReadUntil(large, "\r\n\r\n");
  EXPECT_EQ(early.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << early;
  EXPECT_NE(early.find("Connection: close"), std::string::npos) << early;
}

// UDP ASSOCIATE: datagrams reach their destinations through the flows' outbound and answers come
// back naming their source; only the client's datagrams count, fragments and malformed headers
// are dropped alone; closing the control connection ends the association.
TEST_F(MixedInboundTest, UdpAssociateRelaysTheClientsDatagramsOnly) {
  engine::testing::UdpEchoServer udp_echo;
  engine::testing::UdpEchoServer other_echo;
  MixedOptions options;
  options.connect_packet = [this](const Metadata& meta, std::span<const std::uint8_t> first) {
    EXPECT_EQ(meta.network, "udp");
    EXPECT_FALSE(first.empty()) << "the flow's first datagram, for sniffing";
    EXPECT_EQ(meta.inbound_tag, "socks-in");
    return direct.ListenPacket(meta.destination);
  };
  Listen(std::move(options));
  inbound->Start();
  auto client = testing::Socks5UdpClient::Associate(inbound->local_endpoint());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->relay().address(), net::ip::make_address("127.0.0.1"));
  const Destination echo_at =
      Destination::Address(net::ip::make_address("127.0.0.1"), udp_echo.port());
  const Destination other_at =
      Destination::Address(net::ip::make_address("127.0.0.1"), other_echo.port());

  auto answer = (*client)->Exchange(echo_at, "one");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "one");
  EXPECT_EQ(answer->from, echo_at);
  // A second destination, named, gets a flow of its own.
  answer = (*client)->Exchange(Destination::Name("localhost", other_echo.port()), "two");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "two");
  EXPECT_EQ(answer->from, other_at);

  // Dropped: a fragment, a header cut short, and a datagram from another port of the client.
  std::string fragment = "\0\0\x01\x01\x7f\0\0\x01"s;
  fragment += static_cast<char>(udp_echo.port() >> 8);
  fragment += static_cast<char>(udp_echo.port() & 0xFF);
  ASSERT_TRUE((*client)->SendRaw(fragment + "fragment"));
  ASSERT_TRUE((*client)->SendRaw("\0\0\0\x03\x09exa"s));
  auto stranger = testing::Socks5UdpClient::Associate(inbound->local_endpoint());
  ASSERT_TRUE(stranger);
  boost::system::error_code ec;
  (*stranger)->socket().send_to(net::buffer(fragment.replace(2, 1, 1, '\0') + "stranger"),
                                (*client)->relay(), 0, ec);
  answer = (*client)->Exchange(echo_at, "three");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "three");
  EXPECT_FALSE((*client)->Receive(200ms)) << "a dropped datagram was answered";
  EXPECT_FALSE((*stranger)->Receive(50ms));

  (*client)->CloseControl();
  ASSERT_TRUE(WaitFor([&] { return inbound->active_sessions() == 1; }));
  const int echoed = udp_echo.echoed();
  ASSERT_TRUE((*client)->Send(echo_at, "after"));
  EXPECT_FALSE((*client)->Receive(200ms));
  EXPECT_EQ(udp_echo.echoed(), echoed);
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
