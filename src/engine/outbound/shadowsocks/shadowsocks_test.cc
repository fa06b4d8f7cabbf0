#include "engine/outbound/shadowsocks/shadowsocks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/echo_packets.h"
#include "engine/core/testing/loopback_server.h"
#include "engine/core/testing/streams.h"
#include "engine/core/testing/udp_echo_server.h"
#include "testing/shadowsocks_server.h"
#include "testing/ss_server.h"

namespace engine::outbound {
namespace {

using engine::testing::Pattern;
using engine::testing::ReadAll;
using engine::testing::RunCo;
using engine::testing::Sha256;
using engine::testing::WriteAllThenShutdown;

// Exactly one of the two server pointers is set. Holding it keeps the node running until the Node
// goes out of scope.
struct Node {
  std::uint16_t port = 0;
  std::unique_ptr<testing_support::SsServer> ss_server;
  std::unique_ptr<testing_support::ShadowsocksTestServer> test_server;
};

// A node for `method`: the system's server where it speaks the method, else the test server.
std::optional<Node> StartNode(const std::string& method, const std::string& password,
                              bool system_server) {
  Node node;
  if (system_server) {
    auto s = testing_support::SsServer::Start(method, password);
    if (!s) {
      // Records a non-fatal failure and returns nullopt, so the caller's ASSERT_TRUE ends the
      // test.
      ADD_FAILURE() << s.error().message();
      return std::nullopt;
    }
    node.port = (*s)->port();
    node.ss_server = std::move(*s);
  } else {
    auto s = testing_support::ShadowsocksTestServer::Start({method, password});
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return std::nullopt;
    }
    node.port = (*s)->port();
    node.test_server = std::move(*s);
  }
  return node;
}

std::unique_ptr<ShadowsocksOutbound> MakeOutbound(const std::string& method,
                                                  const std::string& password, std::uint16_t port) {
  option::ShadowsocksOutbound o;
  o.server = "127.0.0.1";
  o.server_port = port;
  o.method = method;
  o.password = password;
  // An empty log scope is enough here, since nothing reads the log.
  auto made = ShadowsocksOutbound::Create("ss", o, {});
  EXPECT_TRUE(made) << made.error().message();
  // Returns null after a recorded failure, so callers can stop with ASSERT_TRUE.
  return made ? std::move(*made) : nullptr;
}

struct MethodCase {
  const char* method;
  const char* password;
  bool system_server;
};
// Later tests pick entries by index: the first is a classic method on the system server, the sixth
// a 2022 method on the test server. aes-256-gcm appears once for each server kind.
const MethodCase kMethods[] = {
    {"aes-128-gcm", "ss-pass", true},
    {"aes-192-gcm", "ss-pass", true},
    {"aes-256-gcm", "ss-pass", true},
    {"chacha20-ietf-poly1305", "ss-pass", true},
    {"aes-256-gcm", "ss-pass", false},
    {"2022-blake3-aes-128-gcm", "QEFCQ0RFRkdISUpLTE1OTw==", false},
    {"2022-blake3-aes-256-gcm", "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=", false},
    {"2022-blake3-chacha20-poly1305", "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=", false},
};

// Echoes as it reads, until the client's end.
void Echo(net::ip::tcp::socket& s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    // Blocking echo; it stops on the first error or on the client's end of stream.
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    if (ec || n == 0) return;
    net::write(s, net::buffer(buf.data(), n), ec);
    if (ec) return;
  }
}

// Writes `data` while reading as many bytes back.
net::awaitable<Result<std::string>> RoundTrip(Stream& s, const std::string& data) {
  using namespace net::experimental::awaitable_operators;
  auto write = [&]() -> net::awaitable<Result<void>> {
    for (std::size_t off = 0; off < data.size();) {
      // Writes of 70001 bytes never line up with the stream's 64 KiB batches. The 3145745-byte
      // test pattern goes out as 44 writes of 70001 bytes and a last one of 65701.
      const std::size_t n = std::min<std::size_t>(70001, data.size() - off);
      Result<std::size_t> w = co_await s.Write(net::buffer(data.data() + off, n));
      if (!w) co_return w.error();
      off += n;
    }
    co_return Result<void>{};
  };
  auto read = [&]() -> net::awaitable<Result<std::string>> {
    std::string got;
    // 40000-byte reads are smaller than the outbound's 64 KiB write batches, so ReadSome must hand
    // out opened data in parts.
    std::vector<char> buf(40000);
    while (got.size() < data.size()) {
      Result<std::size_t> n = co_await s.ReadSome(net::buffer(buf));
      if (!n) co_return n.error();
      // A zero-byte read before every byte has come back counts as a failure.
      if (*n == 0) co_return Error::Msg("early end after " + std::to_string(got.size()));
      got.append(buf.data(), *n);
    }
    co_return got;
  };
  // Writes and reads run at once, so replies are drained while sending goes on. Writing everything
  // first could stall once the socket buffers fill.
  auto [w, r] = co_await (write() && read());
  if (!w) co_return w.error();
  co_return r;
}

// Both directions at once, in uneven pieces, through every method.
TEST(ShadowsocksOutboundTest, EchoesThroughEveryMethod) {
  testing::LoopbackServer echo(Echo);
  // 3 MiB plus 17 bytes, so the total is not a multiple of any write or read size used here.
  const std::string data = Pattern(3 * 1024 * 1024 + 17, 5);
  for (const MethodCase& c : kMethods) {
    SCOPED_TRACE(std::string(c.method) + (c.system_server ? " ss-server" : " test server"));
    // GTEST_SKIP returns from the whole test body, so the cases after this one do not run either.
    if (c.system_server && !testing_support::SsServer::Available()) {
      GTEST_SKIP() << testing_support::kSsServerPath << " is not installed";
    }
    std::optional<Node> node = StartNode(c.method, c.password, c.system_server);
    ASSERT_TRUE(node);
    auto out = MakeOutbound(c.method, c.password, node->port);
    ASSERT_TRUE(out);
    net::io_context io;
    auto got = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
      auto s =
          co_await out->Dial(Destination::Address(net::ip::make_address("127.0.0.1"), echo.port()));
      if (!s) co_return s.error();
      co_return co_await RoundTrip(**s, data);
    }());
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ((**got).size(), data.size());
    // Hashes are compared so that a mismatch over megabytes prints a short message.
    EXPECT_EQ(Sha256((**got)), Sha256(data));
  }
}

// A target that speaks first: the client only reads, so the header must go out alone.
TEST(ShadowsocksOutboundTest, ServerFirstTargetGetsTheHeaderAlone) {
  testing::LoopbackServer greeter([](net::ip::tcp::socket& s) {
    boost::system::error_code ec;
    // The greeter writes once and returns, closing the connection; the client never writes.
    net::write(s, net::buffer(std::string_view("220 hello\r\n")), ec);
  });
  // One classic case on the system server and one 2022 case, where the header goes out alone with
  // padding.
  for (const MethodCase& c : {kMethods[0], kMethods[5]}) {
    SCOPED_TRACE(c.method);
    // Unlike the echo test, a missing binary skips only this case, so the 2022 case still runs.
    if (c.system_server && !testing_support::SsServer::Available()) continue;
    std::optional<Node> node = StartNode(c.method, c.password, c.system_server);
    ASSERT_TRUE(node);
    auto out = MakeOutbound(c.method, c.password, node->port);
    net::io_context io;
    auto got = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
      // A name destination, so the node resolves the target rather than the client.
      auto s = co_await out->Dial(Destination::Name("localhost", greeter.port()));
      if (!s) co_return s.error();
      co_return co_await ReadAll(**s);
    }());
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ((**got), "220 hello\r\n");
  }
}

// Sends "ping" to an echoing target through `out`, half-closes and reads the answer.
Result<std::string> PingThrough(ShadowsocksOutbound& out) {
  // This echo server answers only after the client's half-close, so ShutdownWrite must reach it
  // through the tunnel.
  testing::LoopbackServer echo(testing::LoopbackServer::EchoAfterEof);
  net::io_context io;
  auto got = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
    auto s = co_await out.Dial(Destination::Name("localhost", echo.port()));
    if (!s) co_return s.error();
    if (auto w = co_await WriteAllThenShutdown(**s, "ping"); !w) co_return w.error();
    co_return co_await ReadAll(**s);
  }());
  // An empty result from RunCo is reported as a timeout.
  if (!got) return Error::Msg("timed out");
  return *got;
}

TEST(ShadowsocksOutboundTest, Ss2022HalfCloseAndRefusals) {
  const std::string method = "2022-blake3-aes-128-gcm";
  const std::string key = "QEFCQ0RFRkdISUpLTE1OTw==";
  struct Case {
    const char* label;
    std::string client_key;
    std::int64_t server_clock_offset;
    const char* error;  // "" for success
  };
  const Case cases[] = {
      {"right key", key, 0, ""},
      {"wrong key", "AAECAwQFBgcICQoLDA0ODw==", 0,
       "shadowsocks: server closed the connection without answering"},
      {"server clock 2 min ahead", key, 120, "shadowsocks: server time differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::ShadowsocksServerOptions options{method, key};
    options.clock_offset_seconds = c.server_clock_offset;
    auto server = testing_support::ShadowsocksTestServer::Start(options);
    ASSERT_TRUE(server);
    auto out = MakeOutbound(method, c.client_key, (*server)->port());
    Result<std::string> got = PingThrough(*out);
    // An empty expected error marks the case that must succeed.
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "ping");
    } else {
      ASSERT_FALSE(got);
      // Only a substring is matched, since the full message carries more detail.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

// UDP through the system's server for each classic method: datagrams to two destinations on one
// flow, each answer naming its source. The 2022 methods and a detour refuse UDP.
TEST(ShadowsocksOutboundTest, UdpThroughTheSystemServer) {
  if (!testing_support::SsServer::Available()) {
    GTEST_SKIP() << testing_support::kSsServerPath << " is not installed";
  }
  // Two echo servers, so each answer can be matched to its destination by its source.
  testing::UdpEchoServer first, second;
  const Destination to_first =
      Destination::Address(net::ip::make_address("127.0.0.1"), first.port());
  const Destination to_second =
      Destination::Address(net::ip::make_address("127.0.0.1"), second.port());
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    std::optional<Node> node = StartNode(method, "ss-pass", true);
    ASSERT_TRUE(node);
    auto out = MakeOutbound(method, "ss-pass", node->port);
    ASSERT_TRUE(out->SupportsUdp());
    net::io_context io;
    // Built outside the coroutine: g++ 12 miscompiles braced lists inside them.
    const std::vector<std::pair<Destination, std::string>> sends = {
        {to_first, "first"}, {to_second, Pattern(1400, 5)}, {to_first, "again"}};
    auto done = RunCo(
        io,
        [&]() -> net::awaitable<Result<void>> {
          // The flow is opened with the first destination, yet each send names its own, including
          // the second server.
          Result<std::unique_ptr<PacketConn>> flow = co_await out->ListenPacket(to_first);
          if (!flow) co_return flow.error();
          co_return co_await testing::ExpectEchoes(**flow, sends);
        }(),
        std::chrono::seconds(20));
    ASSERT_TRUE(done);
    // On failure the server's log is printed too.
    ASSERT_TRUE(*done) << done->error().message() << "\n" << node->ss_server->Log();
  }

  // Port 1 is never contacted: Create opens no connection, and SupportsUdp only checks the method
  // family and the detour flag.
  auto ss2022 = MakeOutbound("2022-blake3-aes-128-gcm", "QEFCQ0RFRkdISUpLTE1OTw==", 1);
  EXPECT_FALSE(ss2022->SupportsUdp());
  option::ShadowsocksOutbound o;
  o.method = "aes-128-gcm";
  o.password = "ss-pass";
  // The detour name is never resolved here; Create only records that a detour is set.
  o.detour = "stls";
  auto over_detour = ShadowsocksOutbound::Create("ss", o, {});
  ASSERT_TRUE(over_detour);
  EXPECT_FALSE((*over_detour)->SupportsUdp());
  net::io_context io;
  auto refused = RunCo(io, (*over_detour)->ListenPacket(to_first));
  // RunCo must finish, and the Result it returns must be an error.
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(refused->error().Is(ErrNetworkNotSupported));
}

}  // namespace
}  // namespace engine::outbound
