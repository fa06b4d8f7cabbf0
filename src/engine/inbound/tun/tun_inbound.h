#pragma once
// The TUN inbound on Linux: a virtual interface whose IP packets become the engine's TCP
// connections and UDP flows, each labelled with the inbound's tag and carrying the original
// source and destination, and routed like every other connection.
//
// TCP is terminated by the kernel's own TCP stack, not in user space: each TCP packet read from
// the device is rewritten to come from a port of the tunnel's peer address (an address of the
// TUN's prefix that is not its own) and to go to a listener of the engine on the TUN's own
// address, then written back; the kernel answers it as any local connection, the engine accepts
// the connection and finds the original addresses in the translation table (nat.h). The replies
// are rewritten back on their way out. So each connection is a plain socket to the engine, with
// the kernel's congestion control, window scaling and large segments.
// UDP is read from the packets directly: each (source, destination) pair is one flow, routed on
// its first packet, and its replies are written back as packets from the original destination.
// A flow ends after `udp_timeout` without traffic. Everything else (ICMP, fragments, malformed
// packets, other protocols) is dropped: nothing is forwarded outside the tunnel.
//
// With `auto_route` the machine's traffic is sent into the interface by policy rules
// (auto_route.h), removed again on Close.
// Thread-safe. REQUIRES: the executor's io_context runs on other threads while Close runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/core/dialer.h"
#include "engine/core/executors.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/packet.h"
#include "engine/core/stream.h"
#include "engine/option/options.h"

namespace engine::inbound {

struct TunInboundOptions {
  std::string tag = "tun-in";
  std::string interface_name;  // "": the kernel picks a free tunN
  std::vector<option::Prefix> address;
  std::uint32_t mtu = 0;  // 0: 65535
  bool auto_route = false;
  bool strict_route = false;
  std::chrono::steady_clock::duration udp_timeout = std::chrono::minutes(5);
  // A relayed TCP connection ends after this long without traffic either way.
  std::chrono::steady_clock::duration tcp_idle_timeout = std::chrono::minutes(5);
  // The executor each TCP connection runs on once accepted from the kernel; null: the inbound's.
  ExecutorPicker session_executor;
};

// Shows the client's first bytes before the connection is routed, for sniffing (the router's
// PeekFunc): everything read so far, growing with each call, or what there is at `deadline`.
using TunPeekFunc = std::function<net::awaitable<Result<std::span<const std::uint8_t>>>(
    std::chrono::steady_clock::time_point deadline)>;
// Routes and dials one TCP connection (the router's Connect).
using TunConnectFunc =
    std::function<net::awaitable<Result<std::unique_ptr<Stream>>>(Metadata, TunPeekFunc)>;
// Routes one UDP flow and opens the outbound's side of it; packets then go to the flow's
// destination through it. `first_packet` is the flow's first payload (for sniffing), valid until
// the call returns; it is read from the flow afterwards like every other packet.
using TunConnectPacketFunc = std::function<net::awaitable<Result<std::unique_ptr<PacketConn>>>(
    Metadata, std::span<const std::uint8_t> first_packet)>;

class TunInbound {
 public:
  // Creates and configures the device, binds the listeners, installs the routes when asked, and
  // starts reading packets. On failure everything done so far is undone. Errors read
  // "create tun device veln-tun: Operation not permitted (needs CAP_NET_ADMIN)",
  // "add address 172.18.0.1/30: ...", "auto route: add rule 9004 (inet): ...",
  // "address 172.18.0.1/32 leaves no room for the tunnel's peer address".
  static Result<std::unique_ptr<TunInbound>> Start(net::any_io_executor executor,
                                                   TunInboundOptions options,
                                                   TunConnectFunc connect,
                                                   TunConnectPacketFunc connect_packet,
                                                   log::Scope log);
  ~TunInbound();

  // The interface's name (the chosen one when the document gave none).
  const std::string& interface_name() const;
  // Removes the routes, stops reading, closes every connection and flow, and removes the
  // device. Returns once the device is gone; connections end on their strands shortly after
  // (see active()). Idempotent.
  void Close();
  // TCP connections and UDP flows that have not finished yet.
  std::size_t active() const;

  struct Shared;  // defined in tun_inbound.cc

 private:
  explicit TunInbound(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace engine::inbound
