#include "engine/outbound/direct/direct.h"

#include <tuple>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/core/outgoing_interface.h"
#include "engine/core/resolver.h"
#include "engine/core/tcp_stream.h"
#include "engine/core/timeout.h"

namespace engine::outbound {
namespace {

using tcp = net::ip::tcp;

// Tries each address in turn; the last failure is the one reported.
net::awaitable<Result<std::unique_ptr<Stream>>> Connect(const Destination& dest,
                                                        const ResolverOptions& resolver) {
  std::vector<net::ip::address> addresses;
  if (dest.is_name()) {
    Result<std::vector<net::ip::address>> found = co_await LookupHost(dest.name(), resolver);
    if (!found) co_return found.error();
    addresses = std::move(*found);
  } else {
    addresses.push_back(dest.address());
  }
  Error last;
  for (const net::ip::address& ip : addresses) {
    const tcp::endpoint ep(ip, dest.port);
    tcp::socket socket(co_await net::this_coro::executor);
    boost::system::error_code ec;
    if (socket.open(ep.protocol(), ec); ec) {
      last = SocketError(ec, "socket");
      continue;
    }
    if (Result<void> bound = BindOutgoingSocket(socket.native_handle(), ip); !bound) {
      last = bound.error();
      continue;
    }
    std::tie(ec) = co_await socket.async_connect(ep, kAwaitResult);
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      co_return std::make_unique<TcpStream>(std::move(socket));
    }
    last = SocketError(ec, "connect");
  }
  co_return last;
}

}  // namespace

net::awaitable<Result<std::unique_ptr<Stream>>> DirectOutbound::Dial(const Destination& dest) {
  Result<std::unique_ptr<Stream>> r =
      co_await WithTimeout(Connect(dest, resolver_), timeout_, "connect");
  if (!r) co_return r.error().Wrap("dial tcp " + dest.ToString());
  co_return r;
}

}  // namespace engine::outbound
