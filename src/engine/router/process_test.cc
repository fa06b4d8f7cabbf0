#include "engine/router/process.h"

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

namespace engine::router {
namespace {

namespace ip = boost::asio::ip;

// A connection from this process to itself over loopback: the client side's endpoint, as the
// listener sees it, must lead back to this test binary.
TEST(FindProcessNameTest, FindsThisProcess) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  boost::asio::io_context io;
  struct Case {
    const char* listen;
    const char* connect;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      // A dual-stack listener sees the IPv4 client as ::ffff:127.0.0.1.
      {"::", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connect);
    boost::system::error_code ec;
    ip::tcp::acceptor listener(io);
    const ip::tcp::endpoint at(ip::make_address(c.listen), 0);
    listener.open(at.protocol(), ec);
    if (!ec && at.address().is_v6()) listener.set_option(ip::v6_only(false), ec);
    if (!ec) listener.bind(at, ec);
    if (!ec) listener.listen(4, ec);
    if (ec) continue;  // no such address family on this machine
    ip::tcp::socket client(io);
    client.connect(
        ip::tcp::endpoint(ip::make_address(c.connect), listener.local_endpoint().port()));
    ip::tcp::socket accepted = listener.accept();
    base::Result<std::string> name = FindProcessName(accepted.remote_endpoint());
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, self);
  }
}

// A UDP client that never bound its socket shows the wildcard address in the kernel's table; the
// datagram's source address still leads to it.
TEST(FindProcessNameTest, FindsTheOwnerOfAnUnboundUdpSocket) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  boost::asio::io_context io;
  ip::udp::socket receiver(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::udp::socket sender(io, ip::udp::v4());
  sender.send_to(boost::asio::buffer("x", 1), receiver.local_endpoint());
  char byte = 0;
  ip::udp::endpoint from;
  receiver.receive_from(boost::asio::buffer(&byte, 1), from);
  const ip::tcp::endpoint source(from.address(), from.port());
  base::Result<std::string> name = FindProcessName(source, SocketKind::kUdp);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, self);
  EXPECT_FALSE(FindProcessName(source, SocketKind::kTcp)) << "a TCP lookup reads the TCP tables";
}

TEST(FindProcessNameTest, UnknownEndpoint) {
  base::Result<std::string> name =
      FindProcessName(ip::tcp::endpoint(ip::make_address("192.0.2.1"), 9));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "no socket for 192.0.2.1:9");
}

}  // namespace
}  // namespace engine::router
