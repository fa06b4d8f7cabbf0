#pragma once
// What is known about one connection when it is routed: where it came in, where it came from,
// where it should go, and what sniffing learned from its first bytes. Value type.
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "engine/core/destination.h"

namespace engine {

struct Metadata {
  std::string inbound_tag;   // "socks-in"
  std::string inbound_type;  // "mixed"
  std::string network = "tcp";
  boost::asio::ip::tcp::endpoint source;
  Destination destination;
  // Filled by sniffing, empty when nothing was recognised.
  std::string sniffed_protocol;  // "tls", "http", "dns"
  std::string sniffed_domain;    // SNI or Host
};

}  // namespace engine
