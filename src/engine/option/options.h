#pragma once
// The engine's configuration as typed values: what Parse (parse.h) makes of the JSON document.
//
// These structs hold what the document says and nothing more. Absent keys, null, "", 0, false
// and [] all leave the zero value below, which means "not set, use the default"; defaults are
// applied by the phase that builds the engine, not here. Values whose checks belong to that later
// phase (log level, UUID, flow, uTLS fingerprint, REALITY key and short ID, Shadowsocks method,
// ShadowTLS version, TUN stack, rule IP prefixes, sniffed protocol names, PEM texts) are kept
// exactly as written.
// Thread-compatible: plain value types.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace engine::option {

using IpAddress = boost::asio::ip::address;
using Duration = std::chrono::nanoseconds;

// An address with a prefix length, as written: host bits are kept ("172.18.0.1/30" is an
// interface address inside its network). bits is at most 32 for IPv4 and 128 for IPv6.
struct Prefix {
  IpAddress address;
  int bits = 0;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

struct LogOptions {
  bool disabled = false;
  std::string level;   // "": trace
  std::string output;  // "": standard error; "stderr", "stdout" or a file path
  bool timestamp = false;
};

struct MixedInbound {
  std::optional<IpAddress> listen;
  std::uint16_t listen_port = 0;
};

struct TunInbound {
  std::string interface_name;
  std::vector<Prefix> address;
  std::uint32_t mtu = 0;
  bool auto_route = false;
  bool strict_route = false;
  std::string stack;
  std::vector<std::string> include_package;  // accepted; acts only on Android
  std::vector<std::string> exclude_package;
  Duration udp_timeout{};
};

struct Inbound {
  std::string type;
  std::string tag;  // the list index in decimal when the document gives none
  std::variant<MixedInbound, TunInbound> options;
};

struct UtlsOptions {
  bool enabled = false;
  std::string fingerprint;  // "": chrome
};

struct RealityOptions {
  bool enabled = false;
  std::string public_key;
  std::string short_id;
};

// The outbound `tls` block. With enabled false the other keys are ignored.
struct TlsOptions {
  bool enabled = false;
  std::string server_name;
  std::vector<std::string> alpn;
  std::vector<std::string> certificate;  // PEM texts; when given, the only trusted roots
  UtlsOptions utls;
  RealityOptions reality;
};

struct WsTransport {
  std::string path;
  // In document order; a header may carry several values.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
};

struct GrpcTransport {
  std::string service_name;
  Duration idle_timeout{};
  Duration ping_timeout{};
  bool permit_without_stream = false;
};

// monostate: no transport (absent, or a block without a type).
using TransportOptions = std::variant<std::monostate, WsTransport, GrpcTransport>;

struct DirectOutbound {};

struct SelectorOutbound {
  std::vector<std::string> outbounds;
  std::string default_tag;  // key "default"
  bool interrupt_exist_connections = false;
};

struct UrlTestOutbound {
  std::vector<std::string> outbounds;
  std::string url;
  Duration interval{};
  std::uint16_t tolerance = 0;  // milliseconds
  Duration idle_timeout{};
  bool interrupt_exist_connections = false;
};

// `detour` names the outbound that carries this one's connections instead of a TCP dial to
// server:server_port.
struct VlessOutbound {
  std::string server;
  std::uint16_t server_port = 0;
  std::string detour;
  std::string uuid;
  std::string flow;
  TlsOptions tls;
  TransportOptions transport;
};

struct TrojanOutbound {
  std::string server;
  std::uint16_t server_port = 0;
  std::string detour;
  std::string password;
  TlsOptions tls;
};

struct AnyTlsOutbound {
  std::string server;
  std::uint16_t server_port = 0;
  std::string detour;
  std::string password;
  TlsOptions tls;
  Duration idle_session_check_interval{};
  Duration idle_session_timeout{};
  std::uint32_t min_idle_session = 0;
};

struct ShadowsocksOutbound {
  std::string server;  // unused, and usually absent, with a detour
  std::uint16_t server_port = 0;
  std::string detour;
  std::string method;
  std::string password;
};

struct ShadowTlsOutbound {
  std::string server;
  std::uint16_t server_port = 0;
  std::string detour;
  std::uint32_t version = 0;  // 0: version 1
  std::string password;
  TlsOptions tls;
};

struct Outbound {
  std::string type;
  std::string tag;  // the list index in decimal when the document gives none
  std::variant<DirectOutbound, SelectorOutbound, UrlTestOutbound, VlessOutbound, TrojanOutbound,
               AnyTlsOutbound, ShadowsocksOutbound, ShadowTlsOutbound>
      options;
};

enum class RuleAction { kRoute, kSniff, kHijackDns };

// One route rule. Inside a key's list entries OR; across keys AND, with domain, domain_suffix
// and ip_cidr forming one OR group.
struct RouteRule {
  std::vector<std::string> inbound;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> ip_cidr;  // parsed when the router is built
  std::vector<std::uint16_t> port;
  std::vector<std::string> process_name;
  std::vector<std::string> protocol;
  bool invert = false;

  RuleAction action = RuleAction::kRoute;
  // kRoute only.
  std::string outbound;
  std::string override_address;
  std::uint16_t override_port = 0;  // 0: keep the port
  // kSniff only.
  std::vector<std::string> sniffer;
  Duration sniff_timeout{};  // key "timeout"; zero: 300 ms
};

enum class DomainStrategy { kAsIs, kPreferIpv4, kPreferIpv6, kIpv4Only, kIpv6Only };

// Where a name goes to be resolved: a DNS rule's route action, and the route's
// default_domain_resolver (given there either as this object or as the bare server tag).
struct DnsRouteOptions {
  std::string server;
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<std::uint32_t> rewrite_ttl;  // present means applied, 0 included
};

struct RouteOptions {
  std::vector<RouteRule> rules;
  std::string final_outbound;  // key "final"; "": the first outbound
  bool auto_detect_interface = false;
  DnsRouteOptions default_domain_resolver;  // server "": not set
};

struct FakeIpDnsServer {
  std::optional<Prefix> inet4_range;
  std::optional<Prefix> inet6_range;
};

struct LocalDnsServer {};

struct DnsServer {
  std::string type;
  std::string tag;  // the list index in decimal when the document gives none
  std::variant<FakeIpDnsServer, LocalDnsServer> options;
};

// A DNS rule; its only action is route (to route.server).
struct DnsRule {
  std::vector<std::uint16_t> query_type;  // names are turned into their numbers
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  DnsRouteOptions route;
};

struct DnsOptions {
  std::vector<DnsServer> servers;  // empty: no DNS module, the system resolver is used
  std::vector<DnsRule> rules;
  std::string final_server;  // key "final"; "": the first server
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool independent_cache = false;
};

struct CacheFileOptions {
  bool enabled = false;
  std::string path;  // "": cache.db in the working directory
  bool store_fakeip = false;
};

struct ExperimentalOptions {
  CacheFileOptions cache_file;
};

struct Options {
  LogOptions log;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  RouteOptions route;
  DnsOptions dns;
  ExperimentalOptions experimental;
};

}  // namespace engine::option
