/*
 * Keeps the binding state for the whole process in one mutex-guarded State, and counts its users.
 * The first Enable opens a socket subscribed to link, address and route changes, and the last
 * Disable closes it. Each lookup first drains that socket. If anything changed, or nothing has
 * been read yet, it reads the default-route devices and the local addresses again through a
 * separate query socket, then picks a device by the destination's family.
 */
#include "engine/core/outgoing_interface.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "engine/core/netlink.h"
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace engine {
namespace {

namespace ip = boost::asio::ip;

// stale starts true, so the first lookup after enabling reads the kernel.
struct State {
  std::mutex mu;
  // Guarded by mu: users, the change notifications, and what was last read from the kernel.
  int users = 0;
  std::optional<netlink::Socket> monitor;
  bool stale = true;
  std::string default_v4;
  std::string default_v6;
  std::set<ip::address> local;
};

State& Shared() {
  static State* state = new State();  // never destroyed: sockets may be bound during exit
  return *state;
}

// The device of the main table's default route with the lowest metric, or "".
std::string FindDefault(netlink::Socket& socket, int family) {
  // Dumps every route of the family and keeps unicast routes with a zero-length prefix in the main
  // table that name an output device. RTA_TABLE overrides rtm_table when present, and a missing
  // RTA_PRIORITY counts as metric 0. Given defaults with metrics 100 and 600, the first wins, and
  // a tie keeps the earlier one. A failed dump gives "".
  netlink::Message req(RTM_GETROUTE, 0);
  req.Header<rtmsg>().rtm_family = static_cast<unsigned char>(family);
  std::string best;
  std::uint32_t best_metric = 0;
  (void)socket.Dump(req, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    const netlink::Attrs attrs = netlink::Attrs::Parse(h, sizeof(rtmsg));
    if (attrs.U32(RTA_TABLE, rt->rtm_table) != RT_TABLE_MAIN || !attrs.Has(RTA_OIF)) return;
    const std::uint32_t metric = attrs.U32(RTA_PRIORITY);
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(attrs.U32(RTA_OIF), name) == nullptr) return;
    if (best.empty() || metric < best_metric) {
      best = name;
      best_metric = metric;
    }
  });
  return best;
}

// If getifaddrs fails, the set is empty, so no destination counts as local. Entries with no
// address are skipped.
std::set<ip::address> LocalAddresses() {
  std::set<ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.insert(ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      out.insert(ip::address_v6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

base::Result<void> EnableOutgoingInterface() {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  // Only the first user opens the monitor. If opening it fails, users stays unchanged.
  if (s.users == 0) {
    base::Result<netlink::Socket> monitor =
        netlink::Socket::Open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                              RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
    if (!monitor) return monitor.error().Wrap("watch the routing table");
    s.monitor.emplace(std::move(*monitor));
    s.stale = true;
  }
  ++s.users;
  return {};
}

void DisableOutgoingInterface() {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  // A disable without a matching enable is ignored. The last user's disable drops the monitor, and
  // the cached names are then unused until an enable sets stale again.
  if (s.users == 0) return;
  if (--s.users == 0) s.monitor.reset();
}

std::optional<std::string> OutgoingInterfaceFor(const ip::address& dest) {
  if (dest.is_loopback() || (dest.is_v6() && dest.to_v6().is_v4_mapped() &&
                             ip::make_address_v4(ip::v4_mapped, dest.to_v6()).is_loopback())) {
    return std::nullopt;
  }
  State& s = Shared();
  std::lock_guard lock(s.mu);
  if (s.users == 0) return std::nullopt;
  // Draining before the stale check means any change since the last lookup forces a fresh read.
  if (s.monitor->DrainNotifications()) s.stale = true;
  if (s.stale) {
    // A socket of its own for the dump: the monitor's buffer holds notifications, not answers.
    if (base::Result<netlink::Socket> query = netlink::Socket::Open(); query) {
      s.default_v4 = FindDefault(*query, AF_INET);
      s.default_v6 = FindDefault(*query, AF_INET6);
      s.local = LocalAddresses();
      s.stale = false;
    }
  }
  if (s.local.contains(dest)) return std::nullopt;
  // An IPv6 destination falls back to the IPv4 device when there is no IPv6 default route.
  const std::string& name = dest.is_v4()           ? s.default_v4
                            : s.default_v6.empty() ? s.default_v4
                                                   : s.default_v6;
  if (name.empty()) return std::nullopt;
  return name;
}

base::Result<void> BindOutgoingSocket(int fd, const ip::address& dest) {
  const std::optional<std::string> name = OutgoingInterfaceFor(dest);
  // With no interface chosen, the socket is left unbound and the call succeeds.
  if (!name) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(),
                   static_cast<socklen_t>(name->size())) != 0) {
    return base::Error::Msg("bind to interface " + *name + ": " +
                            std::system_category().message(errno));
  }
  return {};
}

}  // namespace engine
