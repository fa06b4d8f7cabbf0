#pragma once
// Where a connection should go: a domain name or an IP address, and a port. A name stays a name
// all the way to the outbound that dials it, so rules can match it and a remote node can resolve
// it. Value type; thread-compatible.
#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace engine {

struct Destination {
  std::variant<std::string, boost::asio::ip::address> host;
  std::uint16_t port = 0;

  static Destination Name(std::string name, std::uint16_t port) { return {std::move(name), port}; }
  static Destination Address(boost::asio::ip::address ip, std::uint16_t port) { return {ip, port}; }

  bool is_name() const { return std::holds_alternative<std::string>(host); }
  const std::string& name() const { return std::get<std::string>(host); }
  const boost::asio::ip::address& address() const {
    return std::get<boost::asio::ip::address>(host);
  }

  // "example.org:443", "192.0.2.1:80", "[2001:db8::1]:443".
  std::string ToString() const;

  friend bool operator==(const Destination&, const Destination&) = default;
};

}  // namespace engine
