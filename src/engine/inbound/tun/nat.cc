/*
 * Maps TCP flows from the TUN's clients to local ports in [first_port, last_port] and back again.
 * FromClient gives a port to a bare SYN by scanning round-robin from cursor_. FromKernel finds a
 * flow by its port, Accept hands each entry out once, and Release marks an entry as closed. Expire
 * frees released entries after kClosedGrace and never-accepted ones after kUnacceptedLimit.
 * entries_ is indexed directly by port and by_flow_ maps flows back to ports; these, cursor_ and
 * used_ are all guarded by mu_.
 */
#include "engine/inbound/tun/nat.h"

#include <functional>

#include "engine/inbound/tun/packet.h"

namespace engine::inbound::tun {

std::size_t TcpNat::FlowHash::operator()(const TcpFlow& f) const {
  // Both ports are packed into one 32-bit word, then each address is folded in with a multiplier
  // of 31. IPv4 is folded as one integer and IPv6 byte by byte.
  std::size_t h =
      std::hash<std::uint32_t>()(static_cast<std::uint32_t>(f.src_port) << 16 | f.dst_port);
  auto mix = [&h](const boost::asio::ip::address& a) {
    if (a.is_v4()) {
      h = h * 31 + a.to_v4().to_uint();
    } else {
      for (std::uint8_t b : a.to_v6().to_bytes()) h = h * 31 + b;
    }
  };
  mix(f.src);
  mix(f.dst);
  return h;
}

// entries_ has one slot for each of the 65536 ports, so any uint16 port indexes it, but ports are
// only ever allocated inside the range.
TcpNat::TcpNat(std::uint16_t first_port, std::uint16_t last_port)
    : first_port_(first_port), last_port_(last_port), entries_(65536), cursor_(first_port) {}

std::optional<std::uint16_t> TcpNat::FromClient(const TcpFlow& flow, std::uint8_t tcp_flags,
                                                Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Only a SYN without ACK starts a connection; any other packet can only use an existing entry.
  const bool syn = (tcp_flags & (kTcpSyn | kTcpAck)) == kTcpSyn;
  if (auto it = by_flow_.find(flow); it != by_flow_.end()) {
    Entry& e = entries_[it->second];
    // A new connection on the same addresses and ports as one that ended gets a port of its
    // own; the old entry stays for the old connection's last packets.
    if (!(syn && e.released)) {
      // A released entry's time is not refreshed, so its grace period runs from Release.
      if (!e.released) e.last = now;
      return it->second;
    }
    by_flow_.erase(it);
  }
  if (!syn) return std::nullopt;
  // For example, ports 10000 to 10009 give a span of 10, so each port is tried once before the
  // call gives up.
  const std::uint32_t span = static_cast<std::uint32_t>(last_port_ - first_port_) + 1;
  for (std::uint32_t tries = 0; tries < span; ++tries) {
    const std::uint16_t port = static_cast<std::uint16_t>(cursor_);
    cursor_ = cursor_ == last_port_ ? first_port_ : cursor_ + 1;
    Entry& e = entries_[port];
    if (e.used) continue;
    e = Entry{flow, true, false, false, now};
    by_flow_[flow] = port;
    ++used_;
    return port;
  }
  return std::nullopt;
}

std::optional<TcpFlow> TcpNat::FromKernel(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  const Entry& e = entries_[port];
  if (!e.used) return std::nullopt;
  return e.flow;
}

std::optional<TcpFlow> TcpNat::Accept(std::uint16_t port) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[port];
  // A second Accept on the same port returns nothing.
  if (!e.used || e.accepted) return std::nullopt;
  e.accepted = true;
  return e.flow;
}

void TcpNat::Release(std::uint16_t port, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[port];
  if (!e.used) return;
  e.released = true;
  e.last = now;
}

void TcpNat::Expire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (std::uint32_t port = first_port_; port <= last_port_; ++port) {
    const Entry& e = entries_[port];
    if (!e.used) continue;
    if ((e.released && now - e.last >= kClosedGrace) ||
        (!e.accepted && now - e.last >= kUnacceptedLimit)) {
      Free(static_cast<std::uint16_t>(port));
    }
  }
}

void TcpNat::Free(std::uint16_t port) {
  Entry& e = entries_[port];
  // After a reuse, by_flow_ may already map the flow to a newer port, so only a mapping to this
  // port is erased.
  if (auto it = by_flow_.find(e.flow); it != by_flow_.end() && it->second == port) {
    by_flow_.erase(it);
  }
  e = Entry{};
  --used_;
}

std::size_t TcpNat::size() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace engine::inbound::tun
