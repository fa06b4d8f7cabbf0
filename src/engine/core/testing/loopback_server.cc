/*
 * Runs a blocking test server. The constructor binds an ephemeral loopback port and starts an
 * accept thread. That thread starts one thread per connection, which runs the handler and then
 * shuts the socket down. Stop marks the server stopped under mu_ and wakes the blocked accept with
 * a connection of its own. It shuts down every accepted socket so blocked handlers return, then
 * joins the threads.
 */
#include "engine/core/testing/loopback_server.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace engine::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

LoopbackServer::LoopbackServer(Handler handler)
    : acceptor_(io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)),
      handler_(std::move(handler)) {
  // The port is read before the accept thread starts, so port() is ready as soon as the
  // constructor returns.
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // The lock is taken after accept returns and stopped_ is checked under it. Once Stop has
      // run, no socket or thread is added to the lists it shuts down and joins.
      std::lock_guard lock(mu_);
      if (ec || stopped_) return;
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket] {
        handler_(*socket);
        boost::system::error_code ignored;
        // Shutting down after the handler lets the client see end of stream, even though sockets_
        // still holds the socket open.
        socket->shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    // Wake the blocking accept with a connection of our own.
    tcp::socket poke(io_);
    // This connection is accepted. The accept loop then sees stopped_ and exits.
    poke.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port_), ignored);
    for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ignored);
  }
  // The accept thread is joined before threads_ is walked, so nothing is appended to it during the
  // loop.
  accept_thread_.join();
  for (std::thread& t : threads_) t.join();
}

void LoopbackServer::EchoAfterEof(tcp::socket& s) {
  std::string all;
  boost::system::error_code ec;
  net::read(s, net::dynamic_buffer(all), ec);
  // Echoes only after a clean end of stream from the client. Any other read error sends nothing.
  if (ec != net::error::eof) return;
  net::write(s, net::buffer(all), ec);
}

LoopbackServer::Handler LoopbackServer::ServeBody(std::string body) {
  return [body = std::move(body)](tcp::socket& s) {
    std::string head;
    boost::system::error_code ec;
    net::read_until(s, net::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n";
    net::write(s, net::buffer(reply), ec);
    // Write errors are ignored. The server thread shuts the socket down once this handler returns.
    net::write(s, net::buffer(body), ec);
  };
}

}  // namespace engine::testing
