#pragma once
// Test support: a blocking SOCKS5 UDP ASSOCIATE client. It opens the control connection,
// associates, and then sends and receives datagrams in the SOCKS5 UDP encapsulation from a UDP
// socket of its own on 127.0.0.1. Every wait is bounded.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/core/destination.h"
#include "engine/core/stream.h"

namespace engine::inbound::testing {

struct Datagram {
  Destination from;
  std::string payload;
};

class Socks5UdpClient {
 public:
  // Connects to `proxy` and asks for an association; fails unless the reply is a success.
  static Result<std::unique_ptr<Socks5UdpClient>> Associate(const net::ip::tcp::endpoint& proxy);

  // Where the proxy takes this association's datagrams.
  const net::ip::udp::endpoint& relay() const { return relay_; }
  net::ip::udp::socket& socket() { return udp_; }

  // Sends `payload` for `to` with FRAG 0.
  Result<void> Send(const Destination& to, std::string_view payload);
  // Sends `datagram` as it is, header included.
  Result<void> SendRaw(std::string_view datagram);
  // The next datagram, or nothing within `limit`.
  std::optional<Datagram> Receive(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Sends `payload` to `to` and waits for one answer.
  std::optional<Datagram> Exchange(const Destination& to, std::string_view payload,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Ends the control connection, which ends the association.
  void CloseControl();

 private:
  Socks5UdpClient() : control_(io_), udp_(io_) {}

  net::io_context io_;
  net::ip::tcp::socket control_;
  net::ip::udp::socket udp_;
  net::ip::udp::endpoint relay_;
};

}  // namespace engine::inbound::testing
