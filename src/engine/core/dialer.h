#pragma once
// Anything that can produce a stream to a destination. Every outbound is a Dialer, so an
// outbound can serve as the transport of another (a detour) without special cases.
// Implementations are shared by all connections and must be safe to call from any strand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/destination.h"
#include "engine/core/metadata.h"
#include "engine/core/packet.h"
#include "engine/core/resolver.h"
#include "engine/core/stream.h"

namespace engine {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Returns a connected stream, ready for data, or an error marked with one of the dial kinds
  // of errors.h where the cause is known. Runs on the caller's executor.
  virtual net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) = 0;
  // Opens a datagram flow whose first packet goes to `dest` (later packets may name other
  // destinations; see PacketConn). Dialers that carry no UDP keep this default, which fails with
  // ErrNetworkNotSupported; the router names the outbound in the message.
  virtual net::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(
      const Destination& dest) {
    (void)dest;
    co_return Error(ErrNetworkNotSupported, "UDP is not supported");
  }
};

class Outbound;

// Finds another outbound of the same engine by tag; null when there is none. Valid from Start
// until the engine closes.
using OutboundLookup = std::function<Outbound*(std::string_view tag)>;

// Life of an outbound inside an engine: created from its options (create errors), then Start in
// dependency order once every outbound exists (start errors), Dial from any strand while running,
// Close once when the engine stops. Connections already handed out are closed by their inbounds,
// not by Close.
class Outbound : public Dialer {
 public:
  virtual std::string_view tag() const = 0;
  virtual std::string_view type() const = 0;
  // Whether ListenPacket can carry UDP at all. A group answers for the members it may pick, so
  // that it never sends a UDP flow to a member that carries only TCP while another carries UDP.
  virtual bool SupportsUdp() const { return false; }

  // Tags of the outbounds this one needs (group members, a detour), in the order listed. The
  // engine starts them first and refuses missing and circular references.
  virtual std::vector<std::string> Dependencies() const { return {}; }
  // Resolves dependencies through `lookup` and starts background work (timers, probes). Errors
  // carry the cause only; the engine adds "start outbound/<type>[<tag>]".
  virtual Result<void> Start(const OutboundLookup& lookup) {
    (void)lookup;
    return {};
  }
  // Stops background work. Called once, after the inbounds have closed. Must not block on I/O.
  virtual void Close() {}
  // How the outbound looks up the names it dials itself (a node's `server`, a direct
  // destination): the engine's DNS module when the document names a resolver for them.
  // Outbounds that dial no names keep this default. Called at create, before Start.
  virtual void SetResolver(const ResolverOptions& resolver) { (void)resolver; }
};

// An outbound that forwards to one of its members: "selector" and "urltest".
class OutboundGroup : public Outbound {
 public:
  // The tag of the member new connections use now (the first member before any choice).
  virtual std::string Now() const = 0;
  // Every member's tag, in list order.
  virtual std::vector<std::string> All() const = 0;
};

// Shows the client's first bytes to a router that sniffs before it dials: returns everything
// read so far (growing with each call), or an empty span / error when nothing more arrives before
// `deadline`. The bytes stay queued for the relay. An inbound whose client speaks only after being
// answered (SOCKS, HTTP CONNECT) answers it as soon as this is first called; a router calls it
// only for connections a sniff rule matched. Null when the inbound cannot show data at all.
using PeekFunc = std::function<net::awaitable<Result<std::span<const std::uint8_t>>>(
    std::chrono::steady_clock::time_point deadline)>;

// Decides where a connection described by its Metadata goes and returns the connected outbound
// stream (a router, or in the simplest engine one fixed outbound), using `peek` if it sniffs.
// Called on the connection's strand; errors carry the dial kinds of errors.h so the inbound can
// answer its client.
using ConnectFunc = std::function<net::awaitable<Result<std::unique_ptr<Stream>>>(
    const Metadata&, PeekFunc peek)>;
// The same for a datagram flow (meta.network "udp"): returns the outbound's PacketConn, ready
// for the flow's first packet to meta.destination. `first_packet` is that packet's payload, for
// sniffing; it is still sent through the PacketConn afterwards, and need only live until the
// call returns (the callee copies what it keeps).
using ConnectPacketFunc = std::function<net::awaitable<Result<std::unique_ptr<PacketConn>>>(
    const Metadata&, std::span<const std::uint8_t> first_packet)>;

}  // namespace engine
