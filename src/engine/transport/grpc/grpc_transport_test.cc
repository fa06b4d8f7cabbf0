// The gRPC tunnel transport against a general gRPC server library (python3-grpcio), over the
// engine's TLS client with the test CA.
#include "engine/transport/grpc/grpc_transport.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/core/tcp_stream.h"
#include "engine/core/testing/coro.h"
#include "engine/core/testing/streams.h"
#include "engine/tls/fingerprint/tls_client.h"
#include "testing/grpc_tunnel_server.h"
#include "testing/test_ca.h"

namespace engine::transport {
namespace {

using namespace net::experimental::awaitable_operators;
using testing_support::GrpcTunnelServer;
using tcp = net::ip::tcp;

// Given both to the test server and to every pool below, so the two name the same service.
constexpr char kService[] = "example.Tunnel";

using engine::testing::Pattern;

// Unwraps a setup step's Result; a failure becomes an exception carrying the error's message,
// which gtest reports as a failed test.
template <typename T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

class GrpcTransportTest : public ::testing::Test {
 protected:
  // Starts the Python echo server with a certificate from a fresh test CA, then builds connect_
  // for the pools. Each test calls it first, since server_, tls_ and connect_ are unset until
  // then.
  void StartServer(std::size_t abort_after = 0) {
    if (!GrpcTunnelServer::Available()) GTEST_SKIP() << "python3 with grpc is not installed";
    ca_ = Must(testing_support::TestCa::Create());
    auto server = GrpcTunnelServer::Start(
        {.cert = Must(ca_->Issue()), .service_name = kService, .abort_after = abort_after});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    tls::fingerprint::TlsClientConfig config;
    config.server_name = "localhost";
    // gRPC runs over HTTP/2, so only h2 is offered.
    config.alpn = {"h2"};
    // The test CA's certificate, the issuer of the server's, is the one the client checks the
    // server against.
    config.certificate_pem = {ca_->cert_pem()};
    // The gRPC library's TLS server takes P-256 key shares only (and would ask others to retry,
    // which our client does not do); firefox's hello carries one.
    config.fingerprint = "firefox";
    tls_ = Must(tls::fingerprint::TlsClient::Create(std::move(config)));
    // Each call dials the server's loopback port and runs the TLS handshake on the new TCP stream.
    // connects_ counts the calls, which is how the tests see how many connections a pool opened.
    connect_ = [this]() -> net::awaitable<Result<std::unique_ptr<Stream>>> {
      ++connects_;
      tcp::socket socket(co_await net::this_coro::executor);
      auto [ec] = co_await socket.async_connect({net::ip::address_v4::loopback(), server_->port()},
                                                kAwaitResult);
      // A failed TCP connect never reaches the handshake; the error is returned with a "connect: "
      // prefix.
      if (ec) co_return Error::Msg("connect: " + ec.message());
      co_return co_await tls_->Handshake(std::make_unique<TcpStream>(std::move(socket)));
    };
  }

  // Runs `work` on the test's io_context, bounded. The pool's connections keep reading in the
  // background: stop when the work is done, not when idle.
  template <typename T>
  std::optional<T> RunCo(net::awaitable<T> work) {
    return engine::testing::RunCoAndStop(io_, std::move(work));
  }

  // One tunnel: sends `data` (then ends the request) while reading the echo to its end.
  static net::awaitable<Result<std::string>> Echo(GrpcPool& pool, GrpcConnectFunc connect,
                                                  std::string data) {
    Result<std::unique_ptr<Stream>> s = co_await pool.Open(connect);
    // A failed open is returned before anything is written.
    if (!s) co_return s.error();
    Stream& stream = **s;
    auto writer = [&]() -> net::awaitable<Result<void>> {
      // Pieces of at most 10000 bytes: 300000 bytes take 30 writes, and an empty payload takes
      // none before ShutdownWrite.
      for (std::size_t i = 0; i < data.size(); i += 10000) {
        const std::size_t n = std::min<std::size_t>(10000, data.size() - i);
        Result<std::size_t> w = co_await stream.Write(net::buffer(data.data() + i, n));
        if (!w) co_return w.error();
      }
      co_return co_await stream.ShutdownWrite();
    };
    auto reader = [&]() -> net::awaitable<Result<std::string>> {
      std::string got;
      char buf[16384];
      for (;;) {
        // Ends at the first error, or at 0, the end of the echo.
        Result<std::size_t> r = co_await stream.ReadSome(net::buffer(buf));
        if (!r) co_return r.error();
        if (*r == 0) co_return got;
        got.append(buf, *r);
      }
    };
    // No structured bindings here: g++ 12 miscompiles them in coroutines.
    auto both = co_await (writer() && reader());
    // Closed only after both sides have finished.
    stream.Close();
    // The reader's error is reported before the writer's.
    if (!std::get<1>(both)) co_return std::get<1>(both).error();
    if (!std::get<0>(both)) co_return std::get<0>(both).error();
    co_return std::move(std::get<1>(both));
  }

  net::io_context io_;
  // Empty until StartServer creates the CA.
  std::optional<testing_support::TestCa> ca_;
  std::unique_ptr<GrpcTunnelServer> server_;
  std::shared_ptr<const tls::fingerprint::TlsClient> tls_;
  // Counts the dials made through connect_.
  std::atomic<int> connects_{0};
  GrpcConnectFunc connect_;
};

TEST_F(GrpcTransportTest, EchoesThroughOneTunnel) {
  StartServer();
  GrpcPool pool({.authority = "localhost", .service_name = kService});
  // Sizes 0, 1 and 300000 run one after another on the same pool.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string data = Pattern(size, 3);
    auto r = RunCo(Echo(pool, connect_, data));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().message() << "\n" << server_->Log();
    EXPECT_TRUE(**r == data) << (*r)->size();
  }
  // One HTTP/2 connection served the three tunnels one after another.
  EXPECT_EQ(connects_.load(), 1);
  pool.Close();
}

TEST_F(GrpcTransportTest, ConcurrentTunnelsShareOneConnection) {
  StartServer();
  GrpcPool pool({.authority = "localhost", .service_name = kService});
  constexpr int kTunnels = 40;
  auto all = [&]() -> net::awaitable<int> {
    // The first tunnel opens the connection; the rest ride on it at once.
    Result<std::string> first = co_await Echo(pool, connect_, "x");
    if (!first) co_return -1;
    // One slot per tunnel; an empty slot means that tunnel has not finished.
    std::vector<std::optional<Result<std::string>>> results(kTunnels);
    std::atomic<int> done = 0;
    const net::any_io_executor ex = co_await net::this_coro::executor;
    for (int i = 0; i < kTunnels; ++i) {
      net::co_spawn(
          ex,
          [&, i]() -> net::awaitable<void> {
            // Each tunnel gets its own pattern, seeded by its index, so bytes crossing between
            // tunnels would show as a mismatch.
            results[i] = co_await Echo(pool, connect_, Pattern(65536, static_cast<unsigned>(i)));
            ++done;
          },
          net::detached);
    }
    net::steady_timer timer(ex);
    // Polls every 10 ms, at most 6000 times (about 60 seconds), until every spawned tunnel has
    // finished.
    for (int spins = 0; done < kTunnels && spins < 6000; ++spins) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(kAwaitResult);
    }
    int intact = 0;
    for (int i = 0; i < kTunnels; ++i) {
      if (results[i] && *results[i] && **results[i] == Pattern(65536, static_cast<unsigned>(i))) {
        ++intact;
      } else if (results[i] && !*results[i]) {
        ADD_FAILURE() << results[i]->error().message();
      }
    }
    co_return intact;
  };
  auto intact = RunCo(all());
  ASSERT_TRUE(intact);
  EXPECT_EQ(*intact, kTunnels) << server_->Log();
  EXPECT_EQ(connects_.load(), 1);
  EXPECT_EQ(pool.connections(), 1u);
  pool.Close();
}

TEST_F(GrpcTransportTest, FailedTunnelEndsOnlyItself) {
  // The server gets abort_after 1000. Below, the 50000-byte tunnel must fail with ErrGrpcStream
  // while the small one on the same connection succeeds.
  StartServer(/*abort_after=*/1000);
  GrpcPool pool({.authority = "localhost", .service_name = kService});
  // One tunnel first, so that the two below find a connection open (concurrent first dials
  // would each open one).
  auto warm = RunCo(Echo(pool, connect_, "warm"));
  ASSERT_TRUE(warm && *warm);
  auto r = RunCo([&]() -> net::awaitable<std::pair<Result<std::string>, Result<std::string>>> {
    // The two tunnels run at the same time on the warm connection.
    auto both = co_await (Echo(pool, connect_, Pattern(50000, 1)) && Echo(pool, connect_, "small"));
    co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  }());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->first);
  EXPECT_TRUE(r->first.error().Is(ErrGrpcStream)) << r->first.error().message();
  ASSERT_TRUE(r->second) << r->second.error().message();
  EXPECT_EQ(*r->second, "small");
  // New tunnels still work.
  auto again = RunCo(Echo(pool, connect_, "again"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again) << again->error().message();
  EXPECT_EQ(**again, "again");
  pool.Close();
}

TEST_F(GrpcTransportTest, ClosedPoolRefusesAndEndsItsTunnels) {
  StartServer();
  GrpcPool pool({.authority = "localhost", .service_name = kService});
  auto r = RunCo([&]() -> net::awaitable<Result<std::size_t>> {
    Result<std::unique_ptr<Stream>> s = co_await pool.Open(connect_);
    if (!s) co_return s.error();
    // Closed while the tunnel is still open and unread.
    pool.Close();
    char buf[16];
    co_return co_await (*s)->ReadSome(net::buffer(buf));
  }());
  ASSERT_TRUE(r);
  // The read fails rather than returning 0: closing the pool ended its open tunnel with an error.
  EXPECT_FALSE(*r);
  auto refused = RunCo(pool.Open(connect_));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  // Later opens are refused with ErrClosed.
  EXPECT_TRUE(refused->error().Is(ErrClosed)) << refused->error().message();
}

}  // namespace
}  // namespace engine::transport
