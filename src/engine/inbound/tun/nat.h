#pragma once
// The translation table of the TUN's TCP path. A connection an application opens through the
// TUN is handed to the kernel's own TCP stack: its packets are rewritten to come from a port of
// the tunnel's peer address and to go to the engine's listener on the TUN's own address, and the
// replies are rewritten back. Each original connection (source and destination, address and
// port) gets one port of the peer address; the accepted socket's remote port finds the original
// again. A port is given out again only after its connection has ended and a grace period for
// its last packets has passed, and ports are handed out in turn, so a port is not soon reused.
// Thread-safe: the packet loop and the accepted connections use it from different strands.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace engine::inbound::tun {

struct TcpFlow {
  boost::asio::ip::address src;
  std::uint16_t src_port = 0;
  boost::asio::ip::address dst;
  std::uint16_t dst_port = 0;
  friend bool operator==(const TcpFlow&, const TcpFlow&) = default;
};

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;

  // How long an entry lives after its connection ended, so that its closing packets still
  // translate; and how long one whose connection the engine never accepted lives after its last
  // packet.
  static constexpr std::chrono::seconds kClosedGrace{10};
  static constexpr std::chrono::seconds kUnacceptedLimit{60};

  TcpNat(std::uint16_t first_port = 1024, std::uint16_t last_port = 65535);

  // For a packet of the application's side: the peer port its connection uses. A SYN without
  // ACK opens an entry when the connection has none (or only one that has ended); other packets
  // need an existing entry. Nothing: drop the packet (no entry, or every port in use).
  std::optional<std::uint16_t> FromClient(const TcpFlow& flow, std::uint8_t tcp_flags,
                                          Clock::time_point now);
  // For a packet the kernel sends back to peer port `port`: the original connection.
  std::optional<TcpFlow> FromKernel(std::uint16_t port) const;
  // The engine accepted the connection from peer port `port`: its original, and the entry is
  // kept until Release. Nothing when the port has no entry.
  std::optional<TcpFlow> Accept(std::uint16_t port);
  // The engine's connection from `port` has ended.
  void Release(std::uint16_t port, Clock::time_point now);
  // Frees the entries past their time. Called now and then by the packet loop.
  void Expire(Clock::time_point now);

  std::size_t size() const;

 private:
  struct Entry {
    TcpFlow flow;
    bool used = false;
    bool accepted = false;
    bool released = false;
    Clock::time_point last;  // last client packet, or the release
  };
  struct FlowHash {
    std::size_t operator()(const TcpFlow& f) const;
  };

  void Free(std::uint16_t port);

  const std::uint16_t first_port_;
  const std::uint16_t last_port_;
  mutable std::mutex mu_;
  // Guarded by mu_: entries indexed by port, the live connection of each flow, the next port
  // to try, and the number of used entries.
  std::vector<Entry> entries_;
  std::unordered_map<TcpFlow, std::uint16_t, FlowHash> by_flow_;
  std::uint32_t cursor_;
  std::size_t used_ = 0;
};

}  // namespace engine::inbound::tun
