#include "engine/outbound/direct/direct.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

namespace engine::outbound {
namespace {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;

Result<std::unique_ptr<Stream>> DialNow(net::io_context& io, DirectOutbound& direct,
                                        const Destination& dest) {
  std::optional<Result<std::unique_ptr<Stream>>> out;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { out = co_await direct.Dial(dest); }, net::detached);
  io.run_for(10s);
  io.restart();
  if (!out) return Error::Msg("dial did not finish");
  return std::move(*out);
}

TEST(DirectOutboundTest, DialsNamesAndAddresses) {
  net::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  DirectOutbound direct("direct");
  // "localhost" may resolve to ::1 first, where nothing listens; the next address is tried.
  for (const Destination& dest : {Destination::Name("localhost", port),
                                  Destination::Address(net::ip::make_address("127.0.0.1"), port)}) {
    SCOPED_TRACE(dest.ToString());
    Result<std::unique_ptr<Stream>> s = DialNow(io, direct, dest);
    ASSERT_TRUE(s) << s.error().message();
    tcp::socket peer(io);
    listener.accept(peer);
    (*s)->Close();
  }
}

TEST(DirectOutboundTest, RefusalCarriesItsKind) {
  net::io_context io;
  std::uint16_t dead_port = 0;
  {
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    dead_port = a.local_endpoint().port();
  }
  DirectOutbound direct("direct");
  Result<std::unique_ptr<Stream>> refused =
      DialNow(io, direct, Destination::Address(net::ip::make_address("127.0.0.1"), dead_port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrConnectionRefused)) << refused.error().message();
  EXPECT_EQ(refused.error().message().rfind(
                "dial tcp 127.0.0.1:" + std::to_string(dead_port) + ": connect: ", 0),
            0u)
      << refused.error().message();
}

TEST(DirectOutboundTest, ConnectDeadline) {
  // A listener that never accepts and whose backlog is full drops further handshakes, so a
  // connect to it hangs until the deadline.
  net::io_context io;
  tcp::acceptor full(io, tcp::v4());
  full.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  full.listen(0);
  const tcp::endpoint ep = full.local_endpoint();
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    // Started without waiting: Asio's blocking connect would wait for the handshake itself.
    fillers.emplace_back(io, tcp::v4());
    fillers.back().non_blocking(true);
    (void)::connect(fillers.back().native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
  }
  DirectOutbound direct("direct", 300ms);
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Stream>> r =
      DialNow(io, direct, Destination::Address(ep.address(), ep.port()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace engine::outbound
