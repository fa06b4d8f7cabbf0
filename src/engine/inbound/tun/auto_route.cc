/*
 * Installs and removes the TUN's policy rules and its routing table through netlink, one address
 * family at a time. Install first clears leftovers with RemoveAll. Then, for each family,
 * InstallFamily adds the default route and the rules. AddRule and AddDefaultRoute each build and
 * send one netlink request. Clean deletes rules priority by priority, and deletes routes by
 * listing the table and removing each entry. The only state is installed_, which the destructor,
 * move assignment and Remove check so that removal runs once per installed object.
 */
#include "engine/inbound/tun/auto_route.h"

#include <cerrno>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "engine/core/netlink.h"
#include <linux/fib_rules.h>

namespace engine::inbound::tun {
namespace {

// These are offsets from kRulePriority. kEndRule at +10 is the highest, which stays inside the
// kRuleSpan of 11, so Clean's loop over 9000 through 9010 reaches every rule added here.
constexpr std::uint32_t kIifRule = kRulePriority + 1;
constexpr std::uint32_t kLoopbackRule = kRulePriority + 2;
constexpr std::uint32_t kDnsRule = kRulePriority + 3;
constexpr std::uint32_t kMainRule = kRulePriority + 4;
constexpr std::uint32_t kTunRule = kRulePriority + 5;
constexpr std::uint32_t kEndRule = kRulePriority + 10;

// AF_INET maps to inet and any other family, AF_INET6 here, maps to inet6. It is used only in
// error text.
const char* FamilyName(int family) { return family == AF_INET ? "inet" : "inet6"; }

// One policy rule under construction.
struct Rule {
  // A field left at its default (table 0, null to, empty iif, goto_target 0, dport 0) makes
  // AddRule leave out the matching attribute, so the rule matches only on what is set.
  Rule(int f, std::uint32_t p, std::uint8_t a = FR_ACT_TO_TBL)
      : family(f), priority(p), action(a) {}
  int family;
  std::uint32_t priority;
  std::uint8_t action;
  std::uint32_t table = 0;
  const option::Prefix* to = nullptr;
  bool from_loopback = false;
  std::string iif;
  std::uint32_t goto_target = 0;
  std::uint16_t dport = 0;
  bool suppress_default = false;
};

// The bytes of the network `p` lies in (host bits cleared).
std::vector<std::uint8_t> NetworkBytes(const option::Prefix& p) {
  const auto bits = static_cast<unsigned short>(p.bits);
  if (p.address.is_v4()) {
    const auto b = boost::asio::ip::make_network_v4(p.address.to_v4(), bits).network().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = boost::asio::ip::make_network_v6(p.address.to_v6(), bits).network().to_bytes();
  return {b.begin(), b.end()};
}

base::Result<void> AddRule(netlink::Socket& socket, const Rule& rule) {
  // With NLM_F_EXCL, an identical existing rule fails with EEXIST instead of being added twice;
  // this is the source of the "File exists" errors.
  netlink::Message msg(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  {
    // The header is filled before any attribute: appending one moves the buffer.
    fib_rule_hdr& h = msg.Header<fib_rule_hdr>();
    h.family = static_cast<std::uint8_t>(rule.family);
    h.action = rule.action;
    // The header's table field is one byte. Table 2022 does not fit, so the header gets 0 and the
    // FRA_TABLE attribute added below carries the real id. RT_TABLE_MAIN fits in the byte and is
    // also sent as FRA_TABLE.
    h.table = static_cast<std::uint8_t>(rule.table < 256 ? rule.table : 0);  // 0: see FRA_TABLE
    if (rule.to != nullptr) h.dst_len = static_cast<std::uint8_t>(rule.to->bits);
    if (rule.from_loopback) h.src_len = rule.family == AF_INET ? 8 : 128;
  }
  msg.AttrU32(FRA_PRIORITY, rule.priority);
  if (rule.table != 0) msg.AttrU32(FRA_TABLE, rule.table);
  if (rule.to != nullptr) {
    const std::vector<std::uint8_t> net = NetworkBytes(*rule.to);
    msg.Attr(FRA_DST, net.data(), net.size());
  }
  if (rule.from_loopback) {
    if (rule.family == AF_INET) {
      const auto b = boost::asio::ip::make_address_v4("127.0.0.0").to_bytes();
      msg.Attr(FRA_SRC, b.data(), b.size());
    } else {
      const auto b = boost::asio::ip::address_v6::loopback().to_bytes();
      msg.Attr(FRA_SRC, b.data(), b.size());
    }
  }
  if (!rule.iif.empty()) msg.AttrString(FRA_IFNAME, rule.iif);
  if (rule.goto_target != 0) msg.AttrU32(FRA_GOTO, rule.goto_target);
  if (rule.dport != 0) {
    // Low and high are both set to dport, so a dport of 53 matches port 53 alone.
    fib_rule_port_range range{rule.dport, rule.dport};
    msg.Attr(FRA_DPORT_RANGE, &range, sizeof range);
  }
  // suppress_prefixlength 0 rejects a result of this lookup whose prefix length is 0, the default
  // route, so only the main table's more specific routes are used.
  if (rule.suppress_default) msg.AttrU32(FRA_SUPPRESS_PREFIXLEN, 0);
  if (auto r = socket.Request(msg); !r) {
    return r.error().Wrap("add rule " + std::to_string(rule.priority) + " (" +
                          FamilyName(rule.family) + ")");
  }
  return {};
}

// The table id does not fit the header byte, so rtm_table stays unspecified and RTA_TABLE carries
// it. With no RTA_DST and a dst_len of 0, the route is a default route; it has no gateway, only
// the output interface, hence link scope.
base::Result<void> AddDefaultRoute(netlink::Socket& socket, int family, int index) {
  netlink::Message msg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  rtmsg& h = msg.Header<rtmsg>();
  h.rtm_family = static_cast<unsigned char>(family);
  h.rtm_table = RT_TABLE_UNSPEC;
  h.rtm_protocol = RTPROT_BOOT;
  h.rtm_scope = RT_SCOPE_LINK;
  h.rtm_type = RTN_UNICAST;
  msg.AttrU32(RTA_TABLE, kRouteTable);
  msg.AttrU32(RTA_OIF, static_cast<std::uint32_t>(index));
  if (auto r = socket.Request(msg); !r) {
    return r.error().Wrap(std::string("add default route to table 2022 (") + FamilyName(family) +
                          ")");
  }
  return {};
}

// Deletes every rule at our priorities and every route of our table in `family`.
base::Result<void> Clean(netlink::Socket& socket, int family) {
  // A delete request carrying only the family and the priority removes one matching rule per call.
  for (std::uint32_t prio = kRulePriority; prio < kRulePriority + kRuleSpan; ++prio) {
    // One rule per request; several may share a priority. Bounded: a priority holds few rules.
    for (int n = 0; n < 64; ++n) {
      netlink::Message del(RTM_DELRULE, 0);
      del.Header<fib_rule_hdr>().family = static_cast<std::uint8_t>(family);
      del.AttrU32(FRA_PRIORITY, prio);
      base::Result<void> r = socket.Request(del);
      // A rule was deleted, so the same priority is tried again for another one.
      if (r) continue;
      // ENOENT means the priority is now empty, and the loop moves on to the next one.
      if (netlink::ErrnoOf(r.error()) == ENOENT) break;
      return r.error().Wrap("remove rule " + std::to_string(prio) + " (" + FamilyName(family) +
                            ")");
    }
  }
  // Routes of our table: listed first, then deleted one by one as listed.
  std::vector<std::vector<std::uint8_t>> routes;
  netlink::Message dump(RTM_GETROUTE, 0);
  dump.Header<rtmsg>().rtm_family = static_cast<unsigned char>(family);
  if (auto r = socket.Dump(dump,
                           [&](const nlmsghdr& h) {
                             if (h.nlmsg_type != RTM_NEWROUTE) return;
                             const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
                             const netlink::Attrs attrs = netlink::Attrs::Parse(h, sizeof(rtmsg));
                             // When RTA_TABLE is absent, the table id in rtm_table is used, so
                             // routes whose table is given either way are recognised.
                             if (attrs.U32(RTA_TABLE, rt->rtm_table) != kRouteTable) return;
                             const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
                             // The whole message is copied, so the loop below can parse it again
                             // as a header plus attributes.
                             routes.emplace_back(p, p + h.nlmsg_len);
                           });
      !r) {
    return r.error().Wrap(std::string("list routes (") + FamilyName(family) + ")");
  }
  for (const auto& route : routes) {
    const auto& h = *reinterpret_cast<const nlmsghdr*>(route.data());
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
    const netlink::Attrs attrs = netlink::Attrs::Parse(h, sizeof(rtmsg));
    netlink::Message del(RTM_DELROUTE, 0);
    rtmsg& d = del.Header<rtmsg>();
    d.rtm_family = rt->rtm_family;
    // The delete names the same family, prefix length, table, destination and output interface as
    // the listed route.
    d.rtm_dst_len = rt->rtm_dst_len;
    d.rtm_table = RT_TABLE_UNSPEC;
    del.AttrU32(RTA_TABLE, kRouteTable);
    if (attrs.Has(RTA_DST)) del.Attr(RTA_DST, attrs.Get(RTA_DST).data(), attrs.Get(RTA_DST).size());
    if (attrs.Has(RTA_OIF)) del.AttrU32(RTA_OIF, attrs.U32(RTA_OIF));
    base::Result<void> r = socket.Request(del);
    // ENOENT or ESRCH means the route is already gone, which counts as done.
    if (!r && netlink::ErrnoOf(r.error()) != ENOENT && netlink::ErrnoOf(r.error()) != ESRCH) {
      return r.error().Wrap(std::string("remove route of table 2022 (") + FamilyName(family) + ")");
    }
  }
  return {};
}

base::Result<void> InstallFamily(netlink::Socket& socket, const AutoRouteOptions& options,
                                 int family) {
  std::vector<const option::Prefix*> own;
  for (const option::Prefix& p : options.prefixes) {
    // Only the prefixes of the family being installed are kept.
    if ((family == AF_INET) == p.address.is_v4()) own.push_back(&p);
  }
  const bool routed = !own.empty();
  // A family with no TUN address and no strict mode gets nothing added at all.
  if (!routed && !options.strict) return {};
  if (routed) {
    if (auto r = AddDefaultRoute(socket, family, options.interface_index); !r) return r;
    for (const option::Prefix* p : own) {
      // There is one 9000 rule per prefix, sending traffic to the TUN's own subnets into table
      // 2022.
      Rule to{family, kRulePriority};
      to.table = kRouteTable;
      to.to = p;
      if (auto r = AddRule(socket, to); !r) return r;
    }
  }
  Rule iif{family, kIifRule, FR_ACT_GOTO};
  iif.iif = options.interface_name;
  iif.goto_target = kEndRule;
  Rule loopback{family, kLoopbackRule, FR_ACT_GOTO};
  loopback.from_loopback = true;
  loopback.goto_target = kEndRule;
  Rule dns{family, kDnsRule, FR_ACT_GOTO};
  dns.dport = 53;
  dns.goto_target = kTunRule;
  Rule main{family, kMainRule};
  main.table = RT_TABLE_MAIN;
  main.suppress_default = true;
  Rule tun{family, kTunRule,
           static_cast<std::uint8_t>(routed ? FR_ACT_TO_TBL : FR_ACT_UNREACHABLE)};
  if (routed) tun.table = kRouteTable;
  Rule end{family, kEndRule, FR_ACT_NOP};
  // The targets of the gotos first: the kernel accepts a goto only towards an existing rule.
  for (const Rule* rule : {&end, &tun, &main, &dns, &loopback, &iif}) {
    if (auto r = AddRule(socket, *rule); !r) return r;
  }
  return {};
}

}  // namespace

// RemoveAll opens its own socket and stops at the first failing family, so a failure in IPv4
// leaves IPv6 untouched.
base::Result<void> AutoRoute::RemoveAll() {
  base::Result<netlink::Socket> socket = netlink::Socket::Open();
  if (!socket) return socket.error();
  for (int family : {AF_INET, AF_INET6}) {
    if (auto r = Clean(*socket, family); !r) return r;
  }
  return {};
}

base::Result<AutoRoute> AutoRoute::Install(const AutoRouteOptions& options) {
  if (auto r = RemoveAll(); !r) return r.error().Wrap("remove leftovers");
  base::Result<netlink::Socket> socket = netlink::Socket::Open();
  if (!socket) return socket.error();
  AutoRoute route;
  route.installed_ = true;  // from here on, a failure removes what was added
  for (int family : {AF_INET, AF_INET6}) {
    if (auto r = InstallFamily(*socket, options, family); !r) return r.error();
  }
  return route;
}

// This object's own rules are removed before it takes over the other's flag, so only one object
// ends up holding it.
AutoRoute& AutoRoute::operator=(AutoRoute&& other) noexcept {
  if (this != &other) {
    Remove();
    installed_ = other.installed_;
    other.installed_ = false;
  }
  return *this;
}

void AutoRoute::Remove() {
  if (!installed_) return;
  // The flag is cleared before RemoveAll, so a later call does nothing even when removal failed;
  // the removal's error is dropped.
  installed_ = false;
  (void)RemoveAll();
}

}  // namespace engine::inbound::tun
