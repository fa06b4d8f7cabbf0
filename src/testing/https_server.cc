/*
 * Serves HTTPS on loopback with Boost.Asio coroutines and Beast. Start loads the leaf and key into
 * the TLS context, binds to an OS-chosen loopback port, spawns Accept on a single-threaded
 * io_context and runs it on its own thread. Accept spawns one Serve coroutine per connection.
 * Serve handshakes and then loops over requests: it records each under mu, calls the handler, and
 * waits, stays silent or writes the reply. Stop halts the context, joins the thread, and only then
 * destroys the acceptor and the context.
 */
#include "testing/https_server.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace testing_support {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// as_tuple makes each co_await yield its error code instead of throwing, so every failure is
// handled by an `if (ec)` check.
constexpr auto kAwaitResult = net::as_tuple(net::use_awaitable);
// Large enough for any test body; a request beyond it ends its connection.
constexpr std::uint64_t kMaxRequestBody = 64 << 20;

// The one catch of a spawned task: a stray exception becomes a log line.
void LogStray(std::exception_ptr e) {
  // A null exception_ptr means the task finished normally.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "https server: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "https server: unknown exception\n");
  }
}

Incoming ToIncoming(const http::request<http::string_body>& req) {
  Incoming in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  for (const auto& field : req) {
    in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  in.body = req.body();
  return in;
}

// The comparison ignores case, so a handler's "content-length" still suppresses the computed one.
bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return true;
  }
  return false;
}

}  // namespace

// Returns the first match only; an absent header and one sent empty both give "".
std::string Incoming::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return "";
}

struct HttpsServer::Impl {
  explicit Impl(Handler h) : ssl_ctx(ssl::context::tls_server), handler(std::move(h)) {}

  net::awaitable<void> Accept();
  net::awaitable<void> Serve(tcp::socket socket);

  ssl::context ssl_ctx;
  Handler handler;
  // mutable so the const Requests() can lock it.
  mutable std::mutex mu;
  std::vector<Incoming> requests;  // guarded by mu
  std::mutex stop_mu;              // serialises Stop()
  // Destroyed by Stop() after the thread has ended, acceptor first; destroying the io_context
  // destroys the suspended connection tasks and so closes their sockets.
  std::optional<net::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

net::awaitable<void> HttpsServer::Impl::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwaitResult);
    if (ec) co_return;  // closed, or out of descriptors: a test server just stops accepting
    // Every connection runs on the same single-threaded executor. A delay suspends only its own
    // coroutine, but handler calls never overlap.
    net::co_spawn(acceptor->get_executor(), Serve(std::move(socket)), LogStray);
  }
}

net::awaitable<void> HttpsServer::Impl::Serve(tcp::socket socket) {
  ssl::stream<tcp::socket> stream(std::move(socket), ssl_ctx);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kAwaitResult);
  if (hec) co_return;
  // The buffer outlives each request, so bytes already read past one request are kept for the next
  // (pipelined requests).
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so a fresh one is made per request. A body over
    // kMaxRequestBody fails the read and ends the connection.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, kAwaitResult);
    if (rec) co_return;  // the client left, or sent something we cannot parse
    const http::request<http::string_body>& req = parser.get();
    Incoming in = ToIncoming(req);
    {
      // Recording before the handler runs means Requests() shows a request even when its reply is
      // delayed or never sent.
      std::lock_guard lock(mu);
      requests.push_back(in);
    }
    // The handler runs on the server thread; a handler that blocks stalls every connection.
    Reply reply = handler(in);

    // Reads and discards until an error, never writing a response.
    if (reply.never_answer) {
      char sink[4096];
      for (;;) {  // ends when the client closes or the server stops
        auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), kAwaitResult);
        if (ec) co_return;
      }
    }
    if (reply.delay.count() > 0) {
      net::steady_timer timer(stream.get_executor(), reply.delay);
      co_await timer.async_wait(kAwaitResult);
    }

    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = std::move(reply.body);
    // prepare_payload sets Content-Length from the body, so "cover site" gets Content-Length: 10.
    // A handler-set Transfer-Encoding is left for Beast to apply.
    if (!HasHeader(reply.headers, "Content-Length") &&
        !HasHeader(reply.headers, "Transfer-Encoding")) {
      res.prepare_payload();
    }
    const bool keep_alive = req.keep_alive();
    auto [wec, written] = co_await http::async_write(stream, res, kAwaitResult);
    if (wec) co_return;
    // When the request did not ask for keep-alive, a TLS shutdown is sent and the connection ends.
    if (!keep_alive) {
      co_await stream.async_shutdown(kAwaitResult);
      co_return;
    }
  }
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

HttpsServer::~HttpsServer() { Stop(); }

base::Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const CertKeyPem& cert,
                                                              Handler handler) {
  auto impl = std::make_unique<Impl>(std::move(handler));
  boost::system::error_code ec;
  impl->ssl_ctx.use_certificate_chain(net::buffer(cert.cert_pem), ec);
  if (ec) return base::Error::Msg("https server: certificate: " + ec.message());
  impl->ssl_ctx.use_private_key(net::buffer(cert.key_pem), ssl::context::pem, ec);
  if (ec) return base::Error::Msg("https server: key: " + ec.message());

  // Concurrency hint 1 matches the single thread that runs the context.
  impl->ioc.emplace(1);
  tcp::acceptor& acceptor = impl->acceptor.emplace(*impl->ioc);
  // Port 0 on loopback lets the system choose; the real port is read back below.
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return base::Error::Msg("https server: open: " + ec.message());
  }
  if (acceptor.bind(endpoint, ec); ec) {
    return base::Error::Msg("https server: bind: " + ec.message());
  }
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return base::Error::Msg("https server: listen: " + ec.message());
  }
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return base::Error::Msg("https server: local address: " + ec.message());

  // Spawning before the thread starts gives run() work, so it does not return at once.
  net::co_spawn(*impl->ioc, impl->Accept(), LogStray);
  // Capturing the raw Impl pointer is sound because the Impl's address does not change when it
  // moves into HttpsServer, and Stop joins the thread before the Impl can be destroyed.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc->run(); });
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl), port));
}

std::string HttpsServer::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Incoming> HttpsServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void HttpsServer::Stop() {
  // stop_mu serialises concurrent Stop calls. The reset ioc is the "already stopped" mark checked
  // on the next line.
  std::lock_guard lock(impl_->stop_mu);
  if (!impl_->ioc) return;
  // stop() makes run() return with tasks still suspended. Join first, so nothing runs while the
  // acceptor and then the context are destroyed.
  impl_->ioc->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->acceptor.reset();
  impl_->ioc.reset();
}

}  // namespace testing_support
