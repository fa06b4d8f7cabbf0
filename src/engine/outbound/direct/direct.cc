#include "engine/outbound/direct/direct.h"

#include <map>
#include <tuple>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/core/outgoing_interface.h"
#include "engine/core/resolver.h"
#include "engine/core/tcp_stream.h"
#include "engine/core/timeout.h"

namespace engine::outbound {
namespace {

using tcp = net::ip::tcp;
using udp = net::ip::udp;

// Names a flow keeps resolved; a flow that names more looks the rest up per packet.
constexpr std::size_t kMaxNamesPerFlow = 64;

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

// The first address of `dest` (looked up when a name).
net::awaitable<Result<net::ip::address>> FirstAddress(const Destination& dest,
                                                      const ResolverOptions& resolver) {
  if (!dest.is_name()) co_return dest.address();
  Result<std::vector<net::ip::address>> found = co_await LookupHost(dest.name(), resolver);
  if (!found) co_return found.error();
  if (found->empty()) co_return Error(ErrHostUnreachable, "lookup " + dest.name() + ": no address");
  co_return found->front();
}

// A socket's view of an address: IPv4 addresses become IPv4-mapped on an IPv6 socket, and back.
net::ip::address Unmapped(const net::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

class DirectPacketConn final : public PacketConn {
 public:
  DirectPacketConn(udp::socket socket, ResolverOptions resolver,
                   std::chrono::steady_clock::duration timeout)
      : socket_(std::move(socket)),
        v6_(socket_.is_open() && socket_.local_endpoint().address().is_v6()),
        resolver_(std::move(resolver)),
        timeout_(timeout) {}

  void Remember(const std::string& name, const net::ip::address& ip) {
    if (names_.size() < kMaxNamesPerFlow) names_.emplace(name, ip);
  }

  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override {
    udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(buf, from, kAwaitResult);
    if (ec) co_return SocketError(ec, "udp read");
    co_return ReceivedPacket{n, Destination::Address(Unmapped(from.address()), from.port())};
  }

  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination& to) override {
    net::ip::address ip;
    if (!to.is_name()) {
      ip = to.address();
    } else if (auto it = names_.find(to.name()); it != names_.end()) {
      ip = it->second;
    } else {
      Result<net::ip::address> found =
          co_await WithTimeout(FirstAddress(to, resolver_), timeout_, "lookup " + to.name());
      if (!found) co_return found.error().Also(ErrPacketDropped).Wrap("udp write");
      ip = *found;
      Remember(to.name(), ip);
    }
    if (v6_) {
      if (ip.is_v4()) ip = net::ip::make_address_v6(net::ip::v4_mapped, ip.to_v4());
    } else if (ip.is_v6()) {
      co_return Error(ErrPacketDropped, "udp write to " + to.ToString() + ": IPv6 on an IPv4 flow");
    }
    auto [ec, n] = co_await socket_.async_send_to(buf, udp::endpoint(ip, to.port), kAwaitResult);
    if (!ec) co_return Result<void>{};
    Error e = SocketError(ec, "udp write to " + to.ToString());
    // A closed socket ends the flow; anything else (no route, a packet too large) costs the
    // packet only.
    if (e.Is(ErrClosed)) co_return e;
    co_return e.Also(ErrPacketDropped);
  }

  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  udp::socket socket_;
  bool v6_;  // an IPv6 socket, which reaches IPv4 addresses as IPv4-mapped ones
  ResolverOptions resolver_;
  std::chrono::steady_clock::duration timeout_;
  std::map<std::string, net::ip::address> names_;
};

}  // namespace

net::awaitable<Result<std::unique_ptr<PacketConn>>> DirectOutbound::ListenPacket(
    const Destination& dest) {
  Result<net::ip::address> first =
      co_await WithTimeout(FirstAddress(dest, resolver_), timeout_, "lookup");
  if (!first) co_return first.error().Wrap("listen udp for " + dest.ToString());
  // One socket for both families wherever the host has IPv6: a flow's later packets may go to
  // the other family (another destination, a name's other address). An IPv4-only host gets an
  // IPv4 socket, which drops packets to IPv6 addresses.
  udp::socket socket(co_await net::this_coro::executor);
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) socket.set_option(net::ip::v6_only(false), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v6(), 0), ec);
  if (ec && first->is_v4()) {
    boost::system::error_code ignored;
    socket.close(ignored);
    ec.clear();
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  }
  if (ec) co_return SocketError(ec, "listen udp for " + dest.ToString());
  if (Result<void> bound = BindOutgoingSocket(socket.native_handle(), *first); !bound) {
    co_return bound.error().Wrap("listen udp for " + dest.ToString());
  }
  auto conn = std::make_unique<DirectPacketConn>(std::move(socket), resolver_, timeout_);
  if (dest.is_name()) conn->Remember(dest.name(), *first);
  co_return conn;
}

net::awaitable<Result<std::unique_ptr<Stream>>> DirectOutbound::Dial(const Destination& dest) {
  Result<std::unique_ptr<Stream>> r =
      co_await WithTimeout(Connect(dest, resolver_), timeout_, "connect");
  if (!r) co_return r.error().Wrap("dial tcp " + dest.ToString());
  co_return r;
}

}  // namespace engine::outbound
