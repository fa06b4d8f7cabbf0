#include "engine/core/tcp_stream.h"

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"

namespace engine {
namespace {

using tcp = net::ip::tcp;

// The peer sends a few bytes and goes away, by FIN or by RST. Every read after the first that
// met the end must say so again at once, and WaitReadable must complete: layers above read again
// after a readiness wait that already consumed the end (a second read of the socket used to wait
// forever).
TEST(TcpStreamTest, EndAndErrorRepeatWithoutWaiting) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end");
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(io), peer(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    peer.write_some(net::buffer("frames", 6));
    if (reset) peer.set_option(tcp::socket::linger(true, 0));
    peer.close();
    TcpStream stream(std::move(client));
    auto r = engine::testing::RunCo(
        io,
        [&]() -> net::awaitable<Result<std::string>> {
          std::string got;
          char buf[64];
          std::string ends;
          // Reads until the end, reads again, then waits for readability and reads once more.
          for (int i = 0; i < 8 && ends.size() < 3; ++i) {
            if (ends.size() == 2) {
              Result<void> ready = co_await stream.WaitReadable();
              if (!ready) co_return ready.error();
            }
            Result<std::size_t> n = co_await stream.ReadSome(net::buffer(buf));
            if (n && *n > 0) {
              got.append(buf, *n);
            } else {
              ends += n ? 'e' : 'x';
            }
          }
          co_return got + "|" + ends;
        }(),
        std::chrono::seconds(5));
    ASSERT_TRUE(r) << "a read or a wait after the end did not complete";
    ASSERT_TRUE(*r) << r->error().message();
    // A reset may discard the bytes before it: only the repeated outcome matters there.
    if (reset) {
      EXPECT_TRUE((*r)->ends_with("|xxx") || (*r)->ends_with("|eee")) << **r;
    } else {
      EXPECT_EQ(**r, "frames|eee");
    }
  }
}

}  // namespace
}  // namespace engine
