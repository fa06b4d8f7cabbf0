#pragma once
// Policy routing that sends the machine's traffic into the TUN (auto_route) on Linux, and the
// tightening of strict_route. Per address family the TUN has an address for:
//   table 2022:  default dev <tun>
//   9000  to <each of the TUN's prefixes of the family>  lookup 2022
//   9001  iif <tun>                      goto 9010   packets from the TUN never go back into it
//   9002  from <loopback>                goto 9010   loopback sources are not captured
//   9003  dport 53                       goto 9005   DNS always enters the TUN ...
//   9004  lookup main suppress_prefixlength 0       ... everything else keeps the system's more
//                                                    specific routes (LAN, other VPNs)
//   9005  lookup 2022                                the rest goes into the TUN
//   9010  nop                                        end of ours; the system's rules follow
// With strict_route, a family the TUN has no address for gets the same rules with 9005
// "unreachable" instead of the TUN table (and no 9000), so its traffic fails at once instead of
// leaving unproxied. The engine's own sockets escape the TUN table by being bound to the
// physical interface (outgoing_interface.h): a route through another device never matches them.
// Rules at these priorities and routes in this table are taken to be ours: whatever a previous
// run left there (one that crashed) is removed before anything is added, and everything is
// removed again on Remove, and when Install fails half way.
// Thread-compatible.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/option/options.h"

namespace engine::inbound::tun {

inline constexpr std::uint32_t kRouteTable = 2022;
inline constexpr std::uint32_t kRulePriority = 9000;
// Priorities kRulePriority .. kRulePriority + kRuleSpan - 1 are cleaned up as ours.
inline constexpr std::uint32_t kRuleSpan = 11;

struct AutoRouteOptions {
  std::string interface_name;
  int interface_index = 0;
  std::vector<option::Prefix> prefixes;  // the TUN's addresses
  bool strict = false;
};

class AutoRoute {
 public:
  // Removes leftovers, then adds the routes and rules. Errors name the step: "add rule 9004
  // (inet6): File exists".
  static base::Result<AutoRoute> Install(const AutoRouteOptions& options);
  // Removes every rule at our priorities and every route of our table, in both families, without
  // installing anything: the clean-up of a run that could not do it itself.
  static base::Result<void> RemoveAll();

  AutoRoute(AutoRoute&& other) noexcept : installed_(other.installed_) { other.installed_ = false; }
  AutoRoute& operator=(AutoRoute&& other) noexcept;
  AutoRoute(const AutoRoute&) = delete;
  ~AutoRoute() { Remove(); }

  // Removes what Install added. Idempotent.
  void Remove();

 private:
  AutoRoute() = default;
  bool installed_ = false;
};

}  // namespace engine::inbound::tun
