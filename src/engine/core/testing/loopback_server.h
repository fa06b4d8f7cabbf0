#pragma once
// Test support: a blocking TCP server on 127.0.0.1 (system-chosen port) that runs `handler` on
// its own thread for each accepted connection. Stop() (or the destructor) closes the listener and
// every connection, then joins all threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace engine::testing {

class LoopbackServer {
 public:
  using Handler = std::function<void(boost::asio::ip::tcp::socket&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  void Stop();

  // Handlers: read until the client's end of stream, then send back everything read and close.
  static void EchoAfterEof(boost::asio::ip::tcp::socket& s);
  // Reads one HTTP request head, then answers 200 with `body` (Content-Length) and closes.
  static Handler ServeBody(std::string body);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Handler handler_;
  std::thread accept_thread_;
  std::mutex mu_;
  // Guarded by mu_: connection threads and their sockets.
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  bool stopped_ = false;
};

}  // namespace engine::testing
