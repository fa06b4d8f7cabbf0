#include "testing/ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testing_support {

namespace net = boost::asio;
using tcp = net::ip::tcp;

base::Result<std::uint16_t> FreeLoopbackPort() {
  net::io_context io;
  boost::system::error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v4(), ec);
  if (!ec) a.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) return base::Error::Msg("pick a port: " + ec.message());
  return a.local_endpoint().port();
}

bool LoopbackAccepts(std::uint16_t port) {
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  return !ec;
}

}  // namespace testing_support
