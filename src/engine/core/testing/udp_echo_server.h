#pragma once
// Test support: a UDP echo origin on a loopback address (system-chosen port) that sends every
// datagram back to where it came from, on its own thread. Stop() (or the destructor) ends it.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace engine::testing {

class UdpEchoServer {
 public:
  explicit UdpEchoServer(const std::string& address = "127.0.0.1");
  ~UdpEchoServer();
  UdpEchoServer(const UdpEchoServer&) = delete;
  UdpEchoServer& operator=(const UdpEchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Datagrams echoed so far.
  int echoed() const { return echoed_; }
  void Stop();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> echoed_{0};
  std::thread thread_;
};

}  // namespace engine::testing
