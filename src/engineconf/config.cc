#include "engineconf/config.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hostport.h"
#include "base/strings.h"
#include <arpa/inet.h>

namespace engineconf {
namespace {

namespace json = platform::json;
using json::Value;

constexpr std::string_view kSocksInTag = "socks-in";
constexpr std::string_view kTunInTag = "tun-in";
constexpr std::string_view kAutoTag = "auto";
constexpr std::string_view kSelectTag = "select";
constexpr std::string_view kDirectTag = "direct";
constexpr std::string_view kFakeDNSTag = "fake";
constexpr std::string_view kLocalDNSTag = "local";

Value S(std::string_view s) { return Value::String(std::string(s)); }
Value I(std::int64_t n) { return Value::Int(n); }
Value B(bool b) { return Value::Bool(b); }
Value Obj(json::Object members) { return Value::MakeObject(std::move(members)); }

// A list of strings as a list of generic values.
Value toAny(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(S(s));
  return Value::MakeArray(std::move(out));
}

Options withDefaults(Options o) {
  if (o.Listen.empty()) o.Listen = "127.0.0.1";
  if (o.ListenPort == 0) o.ListenPort = 1080;
  if (o.URLTestURL.empty()) o.URLTestURL = kDefaultProbeURL;
  if (o.URLTestInterval.empty()) o.URLTestInterval = "3m";
  return o;
}

Value logBlock(const Options& o) {
  if (!o.LogOutput.empty()) {
    return Obj({{"level", S("info")}, {"output", S(o.LogOutput)}, {"timestamp", B(true)}});
  }
  return Obj({{"level", S("warn")}});
}

// Adds the one "direct" outbound that alt-TLS and split rules route to, at most once.
void appendDirect(json::Array& outbounds) {
  for (const Value& ob : outbounds) {
    const Value* tag = ob.Find("tag");
    if (tag != nullptr && tag->is_string() && tag->as_string() == kDirectTag) return;
  }
  outbounds.push_back(Obj({{"type", S("direct")}, {"tag", S(kDirectTag)}}));
}

enum class Family { kV4, kV6 };

// A literal IPv4 address (strict dotted decimal) or IPv6 address (no zone), in canonical text.
struct IPLiteral {
  Family family;
  std::string canonical;
};

std::optional<IPLiteral> ParseIP(std::string_view text) {
  const std::string s(text);
  in_addr v4;
  char buf[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (::inet_ntop(AF_INET, &v4, buf, sizeof buf) == nullptr) return std::nullopt;
    return IPLiteral{Family::kV4, buf};
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (::inet_ntop(AF_INET6, &v6, buf, sizeof buf) == nullptr) return std::nullopt;
    return IPLiteral{Family::kV6, buf};
  }
  return std::nullopt;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An address with a prefix length ("10.0.0.0/8", "2001:db8::/32"; the length in decimal without
// leading zeros, within the family's bit count), or a plain IPv4 or IPv6 address.
bool isIPOrCIDR(std::string_view entry) {
  const std::size_t slash = entry.rfind('/');
  if (slash == std::string_view::npos) return ParseIP(entry).has_value();
  const std::optional<IPLiteral> ip = ParseIP(entry.substr(0, slash));
  const std::string_view bits = entry.substr(slash + 1);
  if (!ip || !AllDigits(bits) || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) {
    return false;
  }
  const std::optional<std::int64_t> n = base::ParseInt64(bits);
  return n && *n <= (ip->family == Family::kV4 ? 32 : 128);
}

Value tlsBlock(const bundle::NodeEntry& n) {
  return Obj({{"enabled", B(true)},
              {"server_name", S(n.SNI)},
              {"utls", Obj({{"enabled", B(true)}, {"fingerprint", S(n.Fingerprint)}})}});
}

Value realityOutbound(const std::string& tag, const bundle::NodeEntry& n) {
  Value tls = tlsBlock(n);
  tls.Set("reality",
          Obj({{"enabled", B(true)}, {"public_key", S(n.Pubkey)}, {"short_id", S(n.ShortID)}}));
  return Obj({{"type", S("vless")},
              {"tag", S(tag)},
              {"server", S(n.Addr)},
              {"server_port", I(n.Port)},
              {"uuid", S(n.UUID)},
              {"flow", S(n.Flow)},
              {"tls", std::move(tls)}});
}

// Trojan and AnyTLS share one form; only the type differs.
Value passwordOutbound(std::string_view type, const std::string& tag, const bundle::NodeEntry& n) {
  Value tls = tlsBlock(n);
  tls.Set("alpn", Value::MakeArray({S("h2"), S("http/1.1")}));
  // A private-CA or self-signed node ships its certificate; the engine then trusts only it.
  if (!n.TLSCert.empty()) tls.Set("certificate", Value::MakeArray({S(n.TLSCert)}));
  return Obj({{"type", S(type)},
              {"tag", S(tag)},
              {"server", S(n.Addr)},
              {"server_port", I(n.Port)},
              {"password", S(n.Password)},
              {"tls", std::move(tls)}});
}

Value trojanOutbound(const std::string& tag, const bundle::NodeEntry& n) {
  return passwordOutbound("trojan", tag, n);
}

Value anytlsOutbound(const std::string& tag, const bundle::NodeEntry& n) {
  return passwordOutbound("anytls", tag, n);
}

// VLESS behind a CDN, over gRPC or (any other transport that reaches here) WebSocket.
Value cdnOutbound(const std::string& tag, const bundle::NodeEntry& n) {
  Value transport;
  if (n.Transport == "vless-grpc") {
    transport = Obj({{"type", S("grpc")}, {"service_name", S(n.Path)}});
  } else {
    transport = Obj({{"type", S("ws")},
                     {"path", S(n.Path)},
                     {"headers", Obj({{"Host", S(n.Host.empty() ? n.SNI : n.Host)}})}});
  }
  return Obj({{"type", S("vless")},
              {"tag", S(tag)},
              {"server", S(n.Addr)},
              {"server_port", I(n.Port)},
              {"uuid", S(n.UUID)},
              {"tls", tlsBlock(n)},
              {"transport", std::move(transport)}});
}

// Shadowsocks riding on a shadowtls detour "<tag>-stls". The shadowsocks outbound has no server
// of its own; only it is a group member, the detour is reached through it alone.
std::vector<Value> shadowtlsOutbound(const std::string& tag, const bundle::NodeEntry& n) {
  const std::string stls_tag = tag + "-stls";
  std::vector<Value> out;
  out.push_back(Obj({{"type", S("shadowsocks")},
                     {"tag", S(tag)},
                     {"method", S(n.SsMethod)},
                     {"password", S(n.SsPassword)},
                     {"detour", S(stls_tag)}}));
  out.push_back(Obj({{"type", S("shadowtls")},
                     {"tag", S(stls_tag)},
                     {"server", S(n.Addr)},
                     {"server_port", I(n.Port)},
                     {"version", I(3)},
                     {"password", S(n.StlsPassword)},
                     {"tls", tlsBlock(n)}}));
  return out;
}

// The outbound(s) of one node; the transport is compared exactly, and anything unrecognised
// (the empty transport included) gets the VLESS REALITY form.
std::vector<Value> outbound(const std::string& tag, const bundle::NodeEntry& n) {
  if (n.Transport == "anytls") return {anytlsOutbound(tag, n)};
  if (n.Transport == "trojan") return {trojanOutbound(tag, n)};
  if (n.Transport == "vless-ws" || n.Transport == "vless-grpc") return {cdnOutbound(tag, n)};
  if (n.Transport == "ss-shadowtls") return shadowtlsOutbound(tag, n);
  return {realityOutbound(tag, n)};
}

bool active(const AltTLSBridge& b) { return b.Enabled && !b.Address.empty() && b.HTTPPort > 0; }

bool active(const SplitTunnel& s) { return s.Enabled && (!s.Apps.empty() || !s.Sites.empty()); }

std::string NormaliseZone(std::string_view zone) {
  std::string z(base::TrimSpace(zone));
  for (char& c : z) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (z.starts_with('.')) z.erase(0, 1);
  return z;
}

// The normalised zones to redirect. When the given list has no usable entry, the built-in list
// applies: a rule whose name lists came out empty would match every name on its port and
// redirect all of the user's web traffic to the bridge.
std::vector<std::string> zones(const AltTLSBridge& b) {
  std::vector<std::string> out;
  for (const std::string& zone : b.Zones) {
    std::string z = NormaliseZone(zone);
    if (!z.empty()) out.push_back(std::move(z));
  }
  if (out.empty()) {
    for (std::string_view zone : DefaultZones) out.emplace_back(zone);
  }
  return out;
}

Value altTLSRule(std::int64_t port, std::int64_t local_port, const AltTLSBridge& b) {
  json::Array domains;
  json::Array suffixes;
  for (const std::string& z : zones(b)) {
    domains.push_back(S(z));
    suffixes.push_back(S("." + z));
  }
  return Obj({{"domain", Value::MakeArray(std::move(domains))},
              {"domain_suffix", Value::MakeArray(std::move(suffixes))},
              {"port", Value::MakeArray({I(port)})},
              {"action", S("route")},
              {"outbound", S(kDirectTag)},
              {"override_address", S(b.Address)},
              {"override_port", I(local_port)}});
}

std::vector<Value> altTLSRules(const AltTLSBridge& b) {
  std::vector<Value> rules;
  rules.push_back(altTLSRule(80, b.HTTPPort, b));
  if (b.HTTPSPort > 0) rules.push_back(altTLSRule(443, b.HTTPSPort, b));
  return rules;
}

// Keeps the pin lookups to the resolver on the tunnel (`outbound_tag`), ahead of any split rule.
// Only for a resolver given as a literal IP with a port; a name is never resolved here.
std::optional<Value> pinLookupExemption(std::string_view outbound_tag, const AltTLSBridge& b) {
  if (!active(b) || b.ResolverAddr.empty()) return std::nullopt;
  const base::Result<base::HostPort> host_port = base::SplitHostPort(b.ResolverAddr);
  if (!host_port || host_port->port == 0) return std::nullopt;
  const std::int64_t port = host_port->port;
  const std::optional<IPLiteral> ip = ParseIP(host_port->host);
  if (!ip) return std::nullopt;
  const std::string cidr = ip->canonical + (ip->family == Family::kV4 ? "/32" : "/128");
  return Obj({{"ip_cidr", Value::MakeArray({S(cidr)})},
              {"port", Value::MakeArray({I(port)})},
              {"action", S("route")},
              {"outbound", S(outbound_tag)}});
}

struct Sites {
  std::vector<std::string> domains;
  std::vector<std::string> prefixes;
};

Sites splitSites(const std::vector<std::string>& sites) {
  Sites out;
  for (const std::string& site : sites) {
    const std::string_view entry = base::TrimSpace(site);
    if (entry.empty()) continue;
    if (isIPOrCIDR(entry)) {
      std::string prefix(entry);
      if (prefix.find('/') == std::string::npos) {
        prefix += prefix.find(':') == std::string::npos ? "/32" : "/128";
      }
      out.prefixes.push_back(std::move(prefix));
    } else {
      std::string_view domain = entry;
      if (domain.starts_with("*.")) domain.remove_prefix(2);
      out.domains.emplace_back(domain);
    }
  }
  return out;
}

// REQUIRES: active(split).
std::vector<Value> splitRules(bool tun, const SplitTunnel& split) {
  std::vector<Value> rules;
  if (!split.Sites.empty()) {
    const Sites sites = splitSites(split.Sites);
    // A list whose entries are all blank lists nothing. A rule without address keys would match
    // every connection and, in exclude mode, send all traffic around the tunnel; so none is made.
    if (!sites.domains.empty() || !sites.prefixes.empty()) {
      Value rule = Obj({{"action", S("route")}, {"outbound", S(kDirectTag)}});
      if (!sites.domains.empty()) rule.Set("domain_suffix", toAny(sites.domains));
      if (!sites.prefixes.empty()) rule.Set("ip_cidr", toAny(sites.prefixes));
      if (split.IncludeSites) rule.Set("invert", B(true));
      rules.push_back(std::move(rule));
    }
  }
  if (tun && !split.Apps.empty() && !split.ByPackage) {
    Value rule = Obj(
        {{"process_name", toAny(split.Apps)}, {"action", S("route")}, {"outbound", S(kDirectTag)}});
    if (split.IncludeApps) rule.Set("invert", B(true));
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Names whose traffic is tunnelled get fake addresses (so the engine can map them back to the
// name); names whose traffic goes direct get real answers from the system resolver.
struct SplitDNS {
  std::vector<Value> rules;
  std::string_view address_server;  // server of the final A/AAAA rule
};

SplitDNS splitDNSRules(const SplitTunnel& split) {
  if (!active(split)) return {{}, kFakeDNSTag};
  const Sites sites = splitSites(split.Sites);
  // No usable site (none given, or all blank): no site rule routes anything, so every name is
  // tunnelled unless an app rule says otherwise.
  if (sites.domains.empty() && sites.prefixes.empty()) return {{}, kFakeDNSTag};
  const std::string_view listed = split.IncludeSites ? kFakeDNSTag : kLocalDNSTag;
  const std::string_view others = split.IncludeSites ? kLocalDNSTag : kFakeDNSTag;
  SplitDNS out{{}, others};
  if (!sites.domains.empty()) {
    out.rules.push_back(Obj(
        {{"domain_suffix", toAny(sites.domains)}, {"action", S("route")}, {"server", S(listed)}}));
  }
  return out;
}

Value tunInbound(const SplitTunnel& split) {
  Value tun = Obj({{"type", S("tun")},
                   {"tag", S(kTunInTag)},
                   {"address", Value::MakeArray({S("172.18.0.1/30"), S("fdfe:dcba:9876::1/126")})},
                   {"auto_route", B(true)},
                   {"strict_route", B(true)},
                   {"stack", S("gvisor")},
                   {"interface_name", S("veln-tun")}});
  if (split.Enabled && split.ByPackage && !split.Apps.empty()) {
    tun.Set(split.IncludeApps ? "include_package" : "exclude_package", toAny(split.Apps));
  }
  return tun;
}

Value dnsBlock(const SplitTunnel& split) {
  SplitDNS split_dns = splitDNSRules(split);
  json::Array rules = std::move(split_dns.rules);
  rules.push_back(Obj({{"query_type", Value::MakeArray({S("A"), S("AAAA")})},
                       {"server", S(split_dns.address_server)}}));
  // Fake answers must not outlive the fake-IP mapping in caches outside the engine.
  for (Value& rule : rules) {
    const Value* server = rule.Find("server");
    if (server != nullptr && server->is_string() && server->as_string() == kFakeDNSTag) {
      rule.Set("rewrite_ttl", I(1));
    }
  }
  return Obj(
      {{"servers", Value::MakeArray({Obj({{"type", S("fakeip")},
                                          {"tag", S(kFakeDNSTag)},
                                          {"inet4_range", S("198.18.0.0/15")},
                                          {"inet6_range", S("fc00::/18")}}),
                                     Obj({{"type", S("local")}, {"tag", S(kLocalDNSTag)}})})},
       {"final", S(kLocalDNSTag)},
       {"strategy", S("ipv4_only")},
       {"independent_cache", B(true)},
       {"rules", Value::MakeArray(std::move(rules))}});
}

}  // namespace

base::Result<Value> BuildClientConfig(const std::vector<bundle::NodeEntry>& nodes,
                                      const Options& options) {
  if (nodes.empty()) return base::Error(ErrNoNodes);
  const Options o = withDefaults(options);

  json::Array outbounds;
  json::Array members;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string tag = "node-" + std::to_string(i);
    for (Value& ob : outbound(tag, nodes[i])) outbounds.push_back(std::move(ob));
    members.push_back(S(tag));
  }

  json::Array inbounds;
  inbounds.push_back(Obj({{"type", S("mixed")},
                          {"tag", S(kSocksInTag)},
                          {"listen", S(o.Listen)},
                          {"listen_port", I(o.ListenPort)}}));
  if (o.TUN) inbounds.push_back(tunInbound(o.Split));

  json::Array select_members = members;
  select_members.push_back(S(kAutoTag));
  outbounds.push_back(Obj({{"type", S("urltest")},
                           {"tag", S(kAutoTag)},
                           {"outbounds", Value::MakeArray(std::move(members))},
                           {"url", S(o.URLTestURL)},
                           {"interval", S(o.URLTestInterval)}}));
  outbounds.push_back(Obj({{"type", S("selector")},
                           {"tag", S(kSelectTag)},
                           {"outbounds", Value::MakeArray(std::move(select_members))},
                           {"default", S(o.DefaultTag.empty() ? kAutoTag : o.DefaultTag)},
                           {"interrupt_exist_connections", B(true)}}));

  Value route = Obj({{"final", S(kSelectTag)}});
  json::Array rules;
  if (o.TUN) {
    route.Set("auto_detect_interface", B(true));
    route.Set("default_domain_resolver", Obj({{"server", S(kLocalDNSTag)}}));
    rules.push_back(Obj({{"action", S("sniff")}, {"inbound", Value::MakeArray({S(kTunInTag)})}}));
    if (std::optional<Value> exemption = pinLookupExemption(kSelectTag, o.AltTLS)) {
      rules.push_back(std::move(*exemption));
    }
    rules.push_back(Obj({{"protocol", S("dns")}, {"action", S("hijack-dns")}}));
  }
  // The alt-TLS redirects come before any split rule, so that a split rule can never send a
  // zone's web traffic around the bridge.
  if (active(o.AltTLS)) {
    appendDirect(outbounds);
    for (Value& rule : altTLSRules(o.AltTLS)) rules.push_back(std::move(rule));
  }
  if (active(o.Split)) {
    appendDirect(outbounds);
    for (Value& rule : splitRules(o.TUN, o.Split)) rules.push_back(std::move(rule));
  }
  if (!rules.empty()) route.Set("rules", Value::MakeArray(std::move(rules)));

  Value doc = Obj({{"log", logBlock(o)},
                   {"inbounds", Value::MakeArray(std::move(inbounds))},
                   {"outbounds", Value::MakeArray(std::move(outbounds))},
                   {"route", std::move(route)}});
  if (!o.CacheFile.empty()) {
    doc.Set(
        "experimental",
        Obj({{"cache_file",
              Obj({{"enabled", B(true)}, {"path", S(o.CacheFile)}, {"store_fakeip", B(true)}})}}));
  }
  if (o.TUN) doc.Set("dns", dnsBlock(o.Split));
  return doc;
}

}  // namespace engineconf
