#include "engine/outbound/direct/direct.h"

#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/core/tcp_stream.h"
#include "engine/core/timeout.h"

namespace engine::outbound {
namespace {

using tcp = net::ip::tcp;

net::awaitable<Result<std::vector<tcp::endpoint>>> Resolve(const Destination& dest) {
  if (!dest.is_name()) co_return std::vector<tcp::endpoint>{{dest.address(), dest.port}};
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      dest.name(), std::to_string(dest.port), tcp::resolver::numeric_service, kAwaitResult);
  if (ec) co_return SocketError(ec, "lookup " + dest.name());
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  if (out.empty()) co_return Error(ErrHostUnreachable).Wrap("lookup " + dest.name());
  co_return out;
}

// Tries each address in turn; the last failure is the one reported.
net::awaitable<Result<std::unique_ptr<Stream>>> Connect(const Destination& dest) {
  Result<std::vector<tcp::endpoint>> endpoints = co_await Resolve(dest);
  if (!endpoints) co_return endpoints.error();
  Error last;
  for (const tcp::endpoint& ep : *endpoints) {
    tcp::socket socket(co_await net::this_coro::executor);
    auto [ec] = co_await socket.async_connect(ep, kAwaitResult);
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
  Result<std::unique_ptr<Stream>> r = co_await WithTimeout(Connect(dest), timeout_, "connect");
  if (!r) co_return r.error().Wrap("dial tcp " + dest.ToString());
  co_return r;
}

}  // namespace engine::outbound
