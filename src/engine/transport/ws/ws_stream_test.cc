#include "engine/transport/ws/ws_stream.h"

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "engine/core/relay.h"
#include "engine/core/tcp_stream.h"
#include "engine/core/testing/coro.h"
#include "engine/core/testing/loopback_server.h"
#include "engine/core/testing/streams.h"

namespace engine::transport {
namespace {

using engine::testing::RunCo;

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using engine::testing::LoopbackServer;
using namespace net::experimental::awaitable_operators;

// What the server saw of the upgrade request.
struct Seen {
  std::mutex mu;
  std::string target, host, extra, agent;
};

// A WebSocket server written with Beast's server side: upgrades at /ws (anything else: 404),
// pings once, then echoes every message; after `close_after` bytes it closes with 1000.
LoopbackServer::Handler EchoServer(Seen& seen, std::size_t close_after = 0) {
  return [&seen, close_after](tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(seen.mu);
      seen.target = std::string(req.target());
      seen.host = std::string(req[http::field::host]);
      seen.extra = std::string(req["X-Extra"]);
      seen.agent = std::string(req[http::field::user_agent]);
    }
    if (!req.target().starts_with("/ws")) {
      http::response<http::string_body> res(http::status::not_found, 11);
      res.body() = "nope";
      res.prepare_payload();
      http::write(s, res, ec);
      return;
    }
    websocket::stream<tcp::socket&> ws(s);
    ws.accept(req, ec);
    if (ec) return;
    ws.ping("p", ec);
    std::size_t echoed = 0;
    for (;;) {
      beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec) return;
      ws.binary(true);
      ws.write(msg.data(), ec);
      if (ec) return;
      echoed += msg.size();
      if (close_after != 0 && echoed >= close_after) {
        ws.close(websocket::close_code::normal, ec);
        return;
      }
    }
  };
}

net::awaitable<Result<std::unique_ptr<Stream>>> Upgrade(std::uint16_t port, WsOptions options) {
  tcp::socket socket(co_await net::this_coro::executor);
  auto [ec] = co_await socket.async_connect({net::ip::address_v4::loopback(), port}, kAwaitResult);
  if (ec) co_return Error::Msg("connect: " + ec.message());
  co_return co_await WsUpgrade(std::make_unique<TcpStream>(std::move(socket)), options);
}

net::awaitable<Result<void>> WriteAll(Stream& s, const std::string& data) {
  for (std::size_t i = 0; i < data.size(); i += 40000) {
    const std::size_t n = std::min<std::size_t>(40000, data.size() - i);
    Result<std::size_t> w = co_await s.Write(net::buffer(data.data() + i, n));
    if (!w) co_return w.error();
  }
  co_return Result<void>{};
}

net::awaitable<Result<std::string>> ReadN(Stream& s, std::size_t n) {
  std::string got;
  char buf[8192];
  while (got.size() < n) {
    Result<std::size_t> r = co_await s.ReadSome(net::buffer(buf));
    if (!r) co_return r.error();
    if (*r == 0) break;
    got.append(buf, *r);
  }
  co_return got;
}

TEST(WsStreamTest, UpgradesAndCarriesBytesBothWays) {
  Seen seen;
  LoopbackServer server(EchoServer(seen));
  net::io_context io;
  const std::string data = engine::testing::Pattern(1 << 20, 7);
  // Built outside the coroutine: g++ 12 refuses string literals in braced initializers there.
  const WsOptions options{
      .host = "cdn.example", .path = "ws?ed=2048", .headers = {{"X-Extra", "1"}}};
  auto r = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
    Result<std::unique_ptr<Stream>> ws = co_await Upgrade(server.port(), options);
    if (!ws) co_return ws.error();
    // No structured bindings here: g++ 12 miscompiles them in coroutines.
    auto both = co_await (WriteAll(**ws, data) && ReadN(**ws, data.size()));
    (*ws)->Close();
    if (!std::get<0>(both)) co_return std::get<0>(both).error();
    co_return std::move(std::get<1>(both));
  }());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_TRUE(**r == data) << (*r)->size();
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.target, "/ws?ed=2048");
  EXPECT_EQ(seen.host, "cdn.example");
  EXPECT_EQ(seen.extra, "1");
  EXPECT_EQ(seen.agent.find("Beast"), std::string::npos) << seen.agent;
}

TEST(WsStreamTest, WrongPathIsRefusedWithTheStatus) {
  Seen seen;
  LoopbackServer server(EchoServer(seen));
  net::io_context io;
  auto r = RunCo(io, Upgrade(server.port(), {.host = "h", .path = "/wrong"}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(ErrWsUpgradeRefused)) << r->error().message();
  EXPECT_NE(r->error().message().find("404"), std::string::npos) << r->error().message();
}

TEST(WsStreamTest, ServerCloseEndsTheStream) {
  Seen seen;
  LoopbackServer server(EchoServer(seen, 5));
  net::io_context io;
  const WsOptions options{.host = "h", .path = "/ws"};
  auto r = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
    Result<std::unique_ptr<Stream>> ws = co_await Upgrade(server.port(), options);
    if (!ws) co_return ws.error();
    if (Result<void> w = co_await WriteAll(**ws, "hello"); !w) co_return w.error();
    // Reads "hello", then the end of stream after the server's close frame.
    co_return co_await ReadN(**ws, 100);
  }());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_EQ(**r, "hello");
}

TEST(WsStreamTest, SilentServerTimesOut) {
  // Accepts and never answers the upgrade.
  LoopbackServer server([](tcp::socket& s) {
    char c;
    beast::error_code ec;
    s.read_some(net::buffer(&c, 1), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  net::io_context io;
  auto r = RunCo(io, Upgrade(server.port(), {.host = "h",
                                             .path = "/ws",
                                             .handshake_timeout = std::chrono::milliseconds(200)}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(ErrTimeout)) << r->error().message();
}

// Server side: accepts the upgrade and reads the client's first message (binary from then on).
bool AcceptThenHear(websocket::stream<tcp::socket&>& ws) {
  beast::error_code ec;
  ws.accept(ec);
  if (ec) return false;
  ws.binary(true);
  beast::flat_buffer msg;
  ws.read(msg, ec);
  return !ec;
}

// After one message from the client, sends `frames` messages of `size` bytes in a burst, with an
// empty message and a ping among them, then closes with 1000 once the client sends again.
LoopbackServer::Handler BurstServer(int frames, std::size_t size) {
  return [frames, size](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    if (!AcceptThenHear(ws)) return;
    beast::error_code ec;
    beast::flat_buffer msg;
    const std::string data = engine::testing::Pattern(static_cast<std::size_t>(frames) * size, 3);
    for (int i = 0; i < frames && !ec; ++i) {
      if (i == frames / 2) {
        ws.write(net::buffer(data.data(), 0), ec);
        ws.ping("p", ec);
      }
      ws.write(net::buffer(data.data() + static_cast<std::size_t>(i) * size, size), ec);
    }
    ws.read(msg, ec);
    ws.close(websocket::close_code::normal, ec);
  };
}

TEST(WsStreamTest, ArrivedFramesFillOneReadAndAnIdleReadHoldsNoBuffer) {
  constexpr int kFrames = 64;
  constexpr std::size_t kFrameSize = 2000;
  LoopbackServer server(BurstServer(kFrames, kFrameSize));
  net::io_context io;
  const WsOptions options{.host = "h", .path = "/ws"};
  const std::string data = engine::testing::Pattern(kFrames * kFrameSize, 3);
  int reads = 0;
  std::size_t held_while_waiting = 1;
  auto r = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
    Result<std::unique_ptr<Stream>> ws = co_await Upgrade(server.port(), options);
    if (!ws) co_return ws.error();
    if (Result<void> w = co_await WriteAll(**ws, "go"); !w) co_return w.error();
    // Let the whole burst arrive before reading.
    net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(200));
    co_await timer.async_wait(kAwaitResult);
    std::string got;
    std::vector<char> buf(256 * 1024);
    while (got.size() < data.size()) {
      Result<std::size_t> n = co_await (*ws)->ReadSome(net::buffer(buf));
      if (!n) co_return n.error();
      if (*n == 0) co_return Error::Msg("early end after " + std::to_string(got.size()));
      ++reads;
      got.append(buf.data(), *n);
    }
    // A read that waits for the server holds no buffer of ours.
    Result<std::size_t> last = Error::Msg("not read");
    Stream& stream = **ws;
    net::co_spawn(
        co_await net::this_coro::executor,
        [&]() -> net::awaitable<void> { last = co_await stream.ReadSome(net::buffer(buf)); },
        net::detached);
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(kAwaitResult);
    held_while_waiting = WsReadBufferBytes(stream);
    // The server closes once it hears from us again: the waiting read sees the end.
    if (Result<void> w = co_await WriteAll(stream, "bye"); !w) co_return w.error();
    for (int i = 0; i < 100 && !last && last.error().message() == "not read"; ++i) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(kAwaitResult);
    }
    if (!last) co_return last.error();
    if (*last != 0) co_return Error::Msg("bytes after the burst");
    co_return got;
  }());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_TRUE(**r == data) << (*r)->size();
  // 64 frames arrived before the first read: they come in a few large reads, not one or two
  // per frame.
  EXPECT_LE(reads, 8);
  EXPECT_EQ(held_while_waiting, 0u);
}

// How a server goes away after its frames.
enum class Goes { kCloseFrame, kEndMidFrame, kReset };

// Once the client has written, sends `data` in frames of 3000 bytes with a ping among them, then
// goes away as `how` says.
LoopbackServer::Handler FramesThenGone(const std::string& data, Goes how) {
  return [&data, how](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    if (!AcceptThenHear(ws)) return;
    beast::error_code ec;
    for (std::size_t at = 0; at < data.size() && !ec; at += 3000) {
      if (at == 3000) ws.ping("p", ec);
      ws.write(net::buffer(data.data() + at, std::min<std::size_t>(3000, data.size() - at)), ec);
    }
    switch (how) {
      case Goes::kCloseFrame:
        ws.close(websocket::close_code::normal, ec);
        return;
      case Goes::kEndMidFrame: {
        // A binary frame announcing 4096 bytes, of which 10 come.
        const unsigned char part[] = {0x82, 0x7e, 0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        net::write(s, net::buffer(part), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
        char c;
        s.read_some(net::buffer(&c, 1), ec);  // until the client goes
        return;
      }
      case Goes::kReset:
        s.set_option(tcp::socket::linger(true, 0), ec);
        s.close(ec);
        return;
    }
  };
}

// Read as the relay reads: a wait for readability, then a read. A server that goes away after
// its frames is seen at once, whether by a close frame, an end of the TCP stream inside a frame
// or a reset, and a wait holds no read buffer.
TEST(WsStreamTest, ServerThatGoesAwayAfterFramesIsSeenAtOnce) {
  const std::string data = engine::testing::Pattern(100 * 1000, 5);
  for (const Goes how : {Goes::kCloseFrame, Goes::kEndMidFrame, Goes::kReset}) {
    SCOPED_TRACE(static_cast<int>(how));
    LoopbackServer server(FramesThenGone(data, how));
    net::io_context io;
    const WsOptions options{.host = "h", .path = "/ws"};
    std::size_t held_while_waiting = 1;
    auto r = RunCo(
        io,
        [&]() -> net::awaitable<Result<std::string>> {
          Result<std::unique_ptr<Stream>> ws = co_await Upgrade(server.port(), options);
          if (!ws) co_return ws.error();
          Stream& stream = **ws;
          // Nothing has arrived: the wait holds no buffer.
          std::optional<Result<void>> ready;
          net::co_spawn(
              co_await net::this_coro::executor,
              [&]() -> net::awaitable<void> { ready = co_await stream.WaitReadable(); },
              net::detached);
          net::steady_timer timer(co_await net::this_coro::executor,
                                  std::chrono::milliseconds(50));
          co_await timer.async_wait(kAwaitResult);
          if (ready) co_return Error::Msg("ready before the server sent anything");
          held_while_waiting = WsReadBufferBytes(stream);
          if (Result<void> w = co_await WriteAll(stream, "go"); !w) co_return w.error();
          while (!ready) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(kAwaitResult);
          }
          std::string got;
          std::vector<char> buf(kRelayBufferSize);
          for (;;) {
            if (!*ready) co_return ready->error();
            Result<std::size_t> n = co_await stream.ReadSome(net::buffer(buf));
            if (!n) co_return n.error().Wrap(std::to_string(got.size()) + " bytes read");
            if (*n == 0) co_return got;
            got.append(buf.data(), *n);
            ready = co_await stream.WaitReadable();
          }
        }(),
        std::chrono::seconds(10));
    ASSERT_TRUE(r) << "the end was not seen";
    EXPECT_EQ(held_while_waiting, 0u);
    switch (how) {
      case Goes::kCloseFrame:
        ASSERT_TRUE(*r) << r->error().message();
        EXPECT_TRUE(**r == data) << (*r)->size();
        break;
      case Goes::kEndMidFrame:
        ASSERT_FALSE(*r);
        // Everything before the cut, with the cut frame's ten bytes, arrived first.
        EXPECT_NE(r->error().message().find(std::to_string(data.size() + 10) + " bytes read"),
                  std::string::npos)
            << r->error().message();
        break;
      case Goes::kReset:
        EXPECT_FALSE(*r);
        break;
    }
  }
}

TEST(WsStreamTest, RequestTarget) {
  EXPECT_EQ(WsRequestTarget(""), "/");
  EXPECT_EQ(WsRequestTarget("ws"), "/ws");
  EXPECT_EQ(WsRequestTarget("/a/b?ed=2048"), "/a/b?ed=2048");
}

}  // namespace
}  // namespace engine::transport
