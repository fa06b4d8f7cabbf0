#include "tools/control_plane/server.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace control_plane {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

constexpr auto kAwaitResult = net::as_tuple(net::use_awaitable);
// A bundle request is a few hundred bytes; anything far beyond that ends its connection.
constexpr std::uint64_t kMaxRequestBody = 1 << 20;

// The one catch of a spawned task: a stray exception becomes a log line.
void LogStray(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "veln-test-control-plane: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "veln-test-control-plane: unknown exception\n");
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(Handler h) : ssl_ctx(ssl::context::tls_server), handler(std::move(h)) {}

  net::awaitable<void> Accept();
  net::awaitable<void> Serve(tcp::socket socket);

  // Declared first so that it outlives the connection tasks that io_context's destruction ends.
  ssl::context ssl_ctx;
  Handler handler;
  net::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  // Installed at creation, so that a stop request that arrives before Run is not lost.
  std::optional<net::signal_set> signals;
};

net::awaitable<void> Server::Impl::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwaitResult);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) continue;  // e.g. out of descriptors for a moment; the listener itself is fine
    net::co_spawn(ioc, Serve(std::move(socket)), LogStray);
  }
}

net::awaitable<void> Server::Impl::Serve(tcp::socket socket) {
  ssl::stream<tcp::socket> stream(std::move(socket), ssl_ctx);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kAwaitResult);
  if (hec) co_return;
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, kAwaitResult);
    if (rec) co_return;  // the client left, or sent something we cannot parse
    const http::request<http::string_body>& req = parser.get();
    Answer answer = handler(Incoming{.method = std::string(req.method_string()),
                                     .target = std::string(req.target()),
                                     .body = req.body()});

    if (answer.stall) {
      // No answer: the connection is held until the bound passes or the server stops, and then
      // dropped without a word.
      net::steady_timer timer(ioc, *answer.stall);
      co_await timer.async_wait(kAwaitResult);
      co_return;
    }
    if (answer.delay.count() > 0) {
      net::steady_timer timer(ioc, answer.delay);
      co_await timer.async_wait(kAwaitResult);
    }

    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(answer.status));
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    res.body() = std::move(answer.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, written] = co_await http::async_write(stream, res, kAwaitResult);
    if (wec) co_return;
    if (!req.keep_alive()) {
      co_await stream.async_shutdown(kAwaitResult);
      co_return;
    }
  }
}

Server::Server(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

Server::~Server() {
  // The listener goes first; destroying the io_context then ends every suspended connection
  // task, which closes its socket.
  impl_->acceptor.reset();
}

base::Result<std::unique_ptr<Server>> Server::Create(const std::string& cert_pem,
                                                     const std::string& key_pem, std::uint16_t port,
                                                     Handler handler) {
  auto impl = std::make_unique<Impl>(std::move(handler));
  boost::system::error_code ec;
  impl->ssl_ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                ssl::context::no_tlsv1_1,
                            ec);
  if (ec) return base::Error::Msg("tls options: " + ec.message());
  impl->ssl_ctx.use_certificate_chain(net::buffer(cert_pem), ec);
  if (ec) return base::Error::Msg("certificate: " + ec.message());
  impl->ssl_ctx.use_private_key(net::buffer(key_pem), ssl::context::pem, ec);
  if (ec) return base::Error::Msg("key: " + ec.message());

  tcp::acceptor& acceptor = impl->acceptor.emplace(impl->ioc);
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return base::Error::Msg("open: " + ec.message());
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return base::Error::Msg("reuse address: " + ec.message());
  }
  if (acceptor.bind(endpoint, ec); ec) {
    return base::Error::Msg("bind " + where + ": " + ec.message());
  }
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return base::Error::Msg("listen " + where + ": " + ec.message());
  }
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) return base::Error::Msg("local address: " + ec.message());
  impl->signals.emplace(impl->ioc, SIGINT, SIGTERM);
  return std::unique_ptr<Server>(new Server(std::move(impl), bound));
}

void Server::Run() {
  impl_->signals->async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
    impl_->ioc.stop();
  });
  net::co_spawn(impl_->ioc, impl_->Accept(), LogStray);
  impl_->ioc.run();
}

}  // namespace control_plane
