/*
 * Tests Relay over real loopback TCP sockets. The inner socket of each pair is wrapped in a
 * TcpStream the relay works on, and the outer sockets play the application and the far server. App
 * writes its data in uneven pieces and then half-closes while reading until end of stream. This
 * lets a test check both directions complete through half closes. relay_result is set when Relay
 * returns, and each test runs the io_context for a bounded time before checking it.
 */
#include "engine/core/relay.h"

#include <chrono>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "engine/core/tcp_stream.h"

namespace engine {
namespace {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Two connected loopback sockets.
std::pair<tcp::socket, tcp::socket> Pair(net::io_context& io) {
  // Port 0 lets the system pick a free port; the synchronous connect completes through the listen
  // backlog before accept runs.
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  // Fixed seeds make the data repeatable; different seeds make up and down differ.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Writes `data` in uneven pieces, then ends the write direction; reads everything until EOF.
net::awaitable<void> App(tcp::socket& s, std::string data, std::string& received) {
  using namespace net::experimental::awaitable_operators;
  auto send = [&]() -> net::awaitable<void> {
    // Piece sizes run 1, 4, 13, 40 and so on up to 29524, then wrap to 18572 and beyond 32 KiB, so
    // writes fall both short of and past kRelayBufferSize.
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 70001 + 1) {
      // The last piece is cut to what remains.
      step = std::min(step, data.size() - at);
      co_await net::async_write(s, net::buffer(data.data() + at, step), kAwaitResult);
    }
    // The half close gives the relay an end of stream, which it passes on as a write shutdown of
    // the other side.
    s.shutdown(tcp::socket::shutdown_send);
  };
  auto receive = [&]() -> net::awaitable<void> {
    co_await net::async_read(s, net::dynamic_buffer(received), kAwaitResult);
  };
  // Sending and receiving run together; megabytes sent with nobody reading would fill the socket
  // buffers and stall both ends.
  co_await (send() && receive());
}

struct RelayFixture : ::testing::Test {
  net::io_context io;
  std::pair<tcp::socket, tcp::socket> client = Pair(io);  // first: the app, second: relayed
  std::pair<tcp::socket, tcp::socket> remote = Pair(io);  // first: relayed, second: the app
  // These members come after the socket pairs, so the sockets exist when they are moved in.
  TcpStream client_stream{std::move(client.second)};
  TcpStream remote_stream{std::move(remote.first)};
  std::optional<Result<void>> relay_result;

  void StartRelay(std::chrono::steady_clock::duration idle) {
    net::co_spawn(
        io,
        [&, idle]() -> net::awaitable<void> {
          relay_result = co_await Relay(client_stream, remote_stream, idle);
        },
        net::detached);
  }
};

TEST_F(RelayFixture, CopiesBothWaysConcurrentlyThroughHalfCloses) {
  // 3 MiB up and 2 MiB down, far more than one relay buffer.
  const std::string up = RandomBytes(3 << 20, 1);
  const std::string down = RandomBytes(2 << 20, 2);
  std::string got_up, got_down;
  StartRelay(10s);
  net::co_spawn(io, App(client.first, up, got_down), net::detached);
  net::co_spawn(io, App(remote.second, down, got_up), net::detached);
  io.run_for(30s);
  ASSERT_TRUE(relay_result.has_value());
  EXPECT_TRUE(*relay_result) << relay_result->error().message();
  // EXPECT_TRUE prints only the sizes on a mismatch, not megabytes of payload.
  EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size();
  EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size();
}

TEST_F(RelayFixture, OneSideEndingKeepsTheOtherDirectionFlowing) {
  // The client sends and ends at once; the remote answers only after it has seen that end.
  std::string got_up, got_down;
  StartRelay(10s);
  net::co_spawn(io, App(client.first, "request", got_down), net::detached);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // This read ends only when the relay has passed on the client's half close, so the answer
        // travels after the upload has ended.
        co_await net::async_read(remote.second, net::dynamic_buffer(got_up), kAwaitResult);
        co_await net::async_write(remote.second, net::buffer("answer", 6), kAwaitResult);
        remote.second.shutdown(tcp::socket::shutdown_send);
      },
      net::detached);
  io.run_for(10s);
  ASSERT_TRUE(relay_result.has_value());
  EXPECT_TRUE(*relay_result);
  EXPECT_EQ(got_up, "request");
  EXPECT_EQ(got_down, "answer");
}

TEST_F(RelayFixture, IdleTimeoutClosesBothSides) {
  StartRelay(100ms);
  std::string got_client, got_remote;
  boost::system::error_code client_ec, remote_ec;
  auto drain = [](tcp::socket& s, std::string& out,
                  boost::system::error_code& ec) -> net::awaitable<void> {
    // End of stream also sets `e`, so a nonzero code shows that the relay closed that side.
    auto [e, n] = co_await net::async_read(s, net::dynamic_buffer(out), kAwaitResult);
    ec = e;
  };
  net::co_spawn(io, drain(client.first, got_client, client_ec), net::detached);
  net::co_spawn(io, drain(remote.second, got_remote, remote_ec), net::detached);
  const auto start = std::chrono::steady_clock::now();
  io.run_for(5s);
  ASSERT_TRUE(relay_result.has_value());
  ASSERT_FALSE(*relay_result);
  EXPECT_TRUE(relay_result->error().Is(ErrTimeout)) << relay_result->error().message();
  // The relay must have ended by its 100 ms timeout, well before the run_for limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(client_ec) << "client side still open";
  EXPECT_TRUE(remote_ec) << "remote side still open";
}

TEST_F(RelayFixture, ResetOnOneSideClosesTheOther) {
  StartRelay(10s);
  boost::system::error_code client_ec;
  std::string got;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto [e, n] =
            co_await net::async_read(client.first, net::dynamic_buffer(got), kAwaitResult);
        client_ec = e;
      },
      net::detached);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // Abortive close: the relayed side's read fails with a reset.
        remote.second.set_option(net::socket_base::linger(true, 0));
        // The reset makes the relay's read on remote_stream fail, which must close the client side
        // too.
        remote.second.close();
        co_return;
      },
      net::detached);
  io.run_for(5s);
  ASSERT_TRUE(relay_result.has_value());
  EXPECT_FALSE(*relay_result);
  // The client's read ended, by end of stream or error, because the relay closed its side.
  EXPECT_TRUE(client_ec);
}

}  // namespace
}  // namespace engine
