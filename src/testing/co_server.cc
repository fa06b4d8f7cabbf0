#include "testing/co_server.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/core/tcp_stream.h"

namespace testing_support {

namespace net = engine::net;
using tcp = net::ip::tcp;

struct CoServer::Impl {
  Serve serve;
  std::atomic<int> accepted{0};
  mutable std::mutex mu;
  std::string last_error;  // guarded by mu
  // Declared last: destroying the io_context destroys the connections' coroutines.
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  bool stopped = false;

  net::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(engine::kAwaitResult);
      if (ec) co_return;  // closed by Stop
      ++accepted;
      // Each connection gets its own coroutine on the same io_context and thread. Connections
      // interleave at await points but never run in parallel.
      net::co_spawn(*io, serve(std::make_unique<engine::TcpStream>(std::move(socket))),
                    [this](std::exception_ptr e) {
                      if (e) Note("connection ended with an exception");
                    });
    }
  }
  void Note(std::string text) {
    std::lock_guard lock(mu);
    last_error = std::move(text);
  }
};

base::Result<std::unique_ptr<CoServer>> CoServer::Start(Serve serve) {
  auto impl = std::make_unique<Impl>();
  impl->serve = std::move(serve);
  boost::system::error_code ec;
  tcp::acceptor acceptor(*impl->io);
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port. The chosen port is read back before the acceptor is
  // moved into Impl.
  if (!ec) acceptor.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::Msg("test server: listen: " + ec.message());
  const std::uint16_t port = acceptor.local_endpoint().port();
  impl->acceptor.emplace(std::move(acceptor));
  Impl* raw = impl.get();
  net::co_spawn(*impl->io, raw->Accept(), [raw](std::exception_ptr e) {
    if (e) raw->Note("accept loop ended with an exception");
  });
  // `raw` stays valid for the thread's whole life because CoServer owns impl and Stop joins the
  // thread before resetting anything.
  impl->thread = std::thread([raw] { raw->io->run(); });
  return std::unique_ptr<CoServer>(new CoServer(std::move(impl), port));
}

CoServer::CoServer(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

CoServer::~CoServer() { Stop(); }

void CoServer::Stop() {
  // The stopped flag makes any later Stop, including the destructor's, do nothing.
  if (impl_ == nullptr || impl_->stopped) return;
  impl_->stopped = true;
  impl_->io->stop();
  impl_->thread.join();
  // The acceptor is reset before the io_context it was built on.
  impl_->acceptor.reset();
  impl_->io.reset();
}

int CoServer::accepted() const { return impl_->accepted.load(); }

void CoServer::NoteError(const base::Error& e) { impl_->Note(e.message()); }

std::string CoServer::LastError() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_error;
}

net::awaitable<base::Result<std::unique_ptr<engine::Stream>>> ConnectLoopback(std::uint16_t port) {
  tcp::socket socket(co_await net::this_coro::executor);
  auto [ec] = co_await socket.async_connect(
      tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), engine::kAwaitResult);
  if (ec) co_return engine::SocketError(ec, "connect");
  co_return std::unique_ptr<engine::Stream>(std::make_unique<engine::TcpStream>(std::move(socket)));
}

}  // namespace testing_support
