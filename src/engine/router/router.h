#pragma once
// The engine's router: decides, for each connection an inbound accepted, which outbound carries
// it, and dials that outbound. Rules are tried in list order; a `sniff` rule records what the
// client's first bytes reveal (TLS server name, HTTP Host) and matching goes on; the first
// matching `route` or `hijack-dns` rule decides; otherwise the route's final outbound does.
// Thread-safe once started: Connect may run on many strands at once, and nothing in the router
// changes after Start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/core/metadata.h"
#include "engine/core/stream.h"
#include "engine/option/options.h"
#include "engine/router/rule.h"

namespace engine::router {

// A route rule named an outbound tag that does not exist ("outbound not found: X").
inline constexpr base::ErrorKind ErrOutboundNotFound{"outbound not found"};
// A `hijack-dns` rule decided, but the document has no DNS module to answer the connection.
inline constexpr base::ErrorKind ErrDnsHijackUnavailable{
    "dns hijack is not available: no DNS module"};
// A connection to a fake-IP address that is not (or no longer) mapped to a name
// ("missing fake-IP record for 198.18.0.7").
inline constexpr base::ErrorKind ErrMissingFakeIp{"missing fake-IP record"};

// What the router uses of the DNS module; all empty when the document has no `dns`.
struct DnsHooks {
  // Answers hijack-dns connections: Dial gives a stream served by the DNS module.
  Dialer* hijack = nullptr;
  // True when the address lies in a fake-IP range.
  std::function<bool(const boost::asio::ip::address&)> is_fake;
  // The name a fake address was handed out for, or nullopt when it is not mapped.
  std::function<std::optional<std::string>(const boost::asio::ip::address&)> fake_name;
};

// Defined beside ConnectFunc: how an inbound shows the router a client's first bytes.
using engine::PeekFunc;

class Router {
 public:
  // Create phase: compiles the rules. Errors name the rule by its list index, then the key:
  //   "parse rule[2]: ipcidr: parse [0]: invalid prefix: \"10.0.0.0/33\"",
  //   "parse rule[0]: domain_suffix: empty item is not allowed",
  //   "parse rule[1]: sniffer: unknown sniffer: \"tsl\"".
  // The caller adds "initialize router". Outbound tags are not checked here.
  static Result<std::unique_ptr<Router>> Create(const option::RouteOptions& options,
                                                log::Scope log);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Start phase, after every outbound has started: resolves `final` (empty: `first_outbound`;
  // both empty: no default outbound). Error: "default outbound not found: X". Rule outbounds are
  // looked up per connection through `lookup`, which must stay valid until the engine closes.
  Result<void> Start(const OutboundLookup& lookup, std::string_view first_outbound);
  // Gives the router the DNS module's hooks. REQUIRES: called before Start, at most once.
  void SetDns(DnsHooks hooks) { dns_ = std::move(hooks); }

  // The route's final outbound after Start (null when none).
  Outbound* default_outbound() const { return default_outbound_; }

  // Routes one connection and dials it: a destination inside a fake-IP range becomes the name
  // it was handed out for (port kept) before any rule; then the rules in order, the first final
  // action decides, else the final outbound; applies override_address/override_port; dials through
  // the chosen outbound. Rule matching always sees the original destination; sniffing fills
  // meta.sniffed_protocol/sniffed_domain for later rules but never changes the destination.
  // `peek` may be null (then sniff rules do nothing).
  // Run-time failures are logged at error level and returned: "outbound not found: X",
  // "dns hijack is not available: no DNS module", "missing fake-IP record for X", and dial
  // errors as
  // "open connection to <dest> using outbound/<type>[<tag>]: <cause>" with the cause's kinds.
  // REQUIRES: Start succeeded. Process lookups (only when a rule uses process_name) read /proc
  // synchronously on the caller's thread.
  // Both arguments are taken by value: the coroutine runs after the call's temporaries are gone.
  net::awaitable<Result<std::unique_ptr<Stream>>> Connect(Metadata meta, PeekFunc peek) const;

  // Routes one UDP flow (rules see network "udp"; sniff rules do nothing) the same way and
  // opens it through the chosen outbound's ListenPacket. With an override the flow's packets to
  // meta.destination go to the override, and answers from it appear to come from
  // meta.destination. Run-time failures are logged at error level and returned as for Connect;
  // an outbound that carries no UDP fails with "UDP is not supported by outbound: X"
  // (ErrNetworkNotSupported), a failed open as
  // "open packet connection to <dest> using outbound/<type>[<tag>]: <cause>".
  // REQUIRES: Start succeeded.
  // `first_packet` is the flow's first payload, shown to sniff rules (DNS).
  net::awaitable<Result<std::unique_ptr<PacketConn>>> ConnectPacket(
      Metadata meta, std::vector<std::uint8_t> first_packet = {}) const;

 private:
  // Where the rules send a connection: an outbound and the destination it dials (overrides
  // applied), or the DNS hijack.
  struct Decision {
    Outbound* outbound = nullptr;
    Destination dest;
    bool hijack_dns = false;
  };
  net::awaitable<Result<Decision>> Decide(Metadata& meta, const PeekFunc& peek) const;

  Router(std::vector<internal::CompiledRule> rules, std::string final_tag, log::Scope log);

  net::awaitable<void> Sniff(const internal::CompiledRule& rule, Metadata& meta,
                             const PeekFunc& peek) const;
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(Outbound* outbound, const Metadata& meta,
                                                       Destination dest) const;
  Error Fail(Error error) const;

  std::vector<internal::CompiledRule> rules_;
  std::string final_tag_;
  log::Scope log_;
  OutboundLookup lookup_;
  Outbound* default_outbound_ = nullptr;
  DnsHooks dns_;
};

}  // namespace engine::router
