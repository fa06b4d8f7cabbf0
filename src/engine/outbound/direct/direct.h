#pragma once
// The "direct" outbound: connects to the destination from this machine. A name is looked up as
// the system's resolver would (LookupHost: hosts file, then DNS, without blocking a thread) and
// its addresses are tried in turn; an address is dialled as it is, without any lookup. The whole
// dial (lookup and every attempt) runs under one deadline. UDP flows get a socket of their own
// each (see ListenPacket).
// Thread-safe: Dial may run on many strands at once.
#include <chrono>
#include <string>

#include "engine/core/dialer.h"
#include "engine/core/resolver.h"

namespace engine::outbound {

inline constexpr std::chrono::seconds kDefaultConnectTimeout{5};

class DirectOutbound final : public Outbound {
 public:
  explicit DirectOutbound(std::string tag,
                          std::chrono::steady_clock::duration timeout = kDefaultConnectTimeout,
                          ResolverOptions resolver = {})
      : tag_(std::move(tag)), timeout_(timeout), resolver_(std::move(resolver)) {}

  // Errors: "dial tcp <dest>: ..." carrying ErrConnectionRefused, ErrHostUnreachable,
  // ErrNetworkUnreachable or ErrTimeout where the cause is one of those.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;
  // Opens a UDP socket for one flow, of the family of `dest`'s first address (a name is looked
  // up as for Dial, under the same deadline). Packets may go to any destination of that family
  // (an IPv6 socket reaches IPv4 addresses too); names are looked up once per flow and kept
  // (64 at most). Answers are reported with the address and port they came from. A packet to a
  // name that does not resolve, or that the socket cannot send, is dropped alone
  // (ErrPacketDropped). Errors: "listen udp for <dest>: ..." with the lookup's kinds.
  net::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(
      const Destination& dest) override;
  bool SupportsUdp() const override { return true; }

  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return "direct"; }
  void SetResolver(const ResolverOptions& resolver) override { resolver_ = resolver; }

 private:
  std::string tag_;
  std::chrono::steady_clock::duration timeout_;
  ResolverOptions resolver_;
};

}  // namespace engine::outbound
