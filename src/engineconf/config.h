#pragma once
// Builds the configuration document of the proxy engine from the nodes of a verified bundle: the
// local mixed (SOCKS5 and HTTP) inbound, optionally a TUN inbound with fake-IP DNS, one outbound
// per node (two for shadowsocks over shadowtls), the URL-test group "auto", the selector "select",
// and the routing rules of the alt-TLS bridge and the split tunnel.
//
// The document is a JSON value tree; objects keep their members in the order written here, so an
// indented dump reads naturally, and list order is meaningful (the engine tries rules in order and
// the first final match decides). The builder validates nothing but the node count: malformed
// addresses, ports, prefixes or names pass into the document and are refused, if at all, by the
// engine when it parses or starts it.
// Pure functions on plain values; thread-safe.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "bundle/bundle.h"
#include "platform/json/json.h"

namespace engineconf {

inline constexpr base::ErrorKind ErrNoNodes{"at least one node is required"};

// The built-in zones of the service, in this order. Shared with trusted mode and the trust
// commands, which must cover exactly the names the routing rules redirect.
inline constexpr std::array<std::string_view, 2> DefaultZones = {"veln", "tarsk"};

// Probe URL of the "auto" group when Options::URLTestURL is empty: a public HTTPS endpoint that
// answers 204 with an empty body. The tunnel check probes the same URL.
inline constexpr std::string_view kDefaultProbeURL = "https://www.gstatic.com/generate_204";

struct SplitTunnel {
  bool Enabled = false;
  // True: Apps are the only apps that use the tunnel; false: Apps bypass it.
  bool IncludeApps = false;
  // Process names, or package names when ByPackage is set.
  std::vector<std::string> Apps{};
  // True: Sites are the only destinations that use the tunnel; false: Sites bypass it.
  bool IncludeSites = false;
  // Domain names (optionally written "*.name"), IP addresses or CIDR prefixes. Blank entries
  // are skipped; a list of nothing but blanks routes nothing.
  std::vector<std::string> Sites{};
  // The TUN inbound filters Apps as package names itself, instead of a process_name rule.
  bool ByPackage = false;
};

// Redirects port-80 and port-443 traffic to names in the zones to the alt-TLS listeners on the
// local machine, which verify the origin's key before connecting.
struct AltTLSBridge {
  bool Enabled = false;
  std::string Address{};       // where matching connections go (the `up` flow: "127.0.0.1")
  std::int64_t HTTPPort = 0;   // local port for port-80 traffic; 0 or less: bridge off
  std::int64_t HTTPSPort = 0;  // local port for port-443 traffic; 0 or less: no such rule
  // Trimmed, lower-cased, one leading "." removed, blank ones dropped; when none is left (or
  // none was given), DefaultZones.
  std::vector<std::string> Zones{};
  std::string ResolverAddr{};  // "ip:port" of the pin-lookup resolver, kept on the tunnel
};

struct Options {
  std::string Listen{};           // "127.0.0.1" when empty
  std::int64_t ListenPort = 0;    // 1080 when 0
  std::string URLTestURL{};       // kDefaultProbeURL when empty
  std::string URLTestInterval{};  // duration text; "3m" when empty
  std::string DefaultTag{};       // the selector's default member; "auto" when empty
  bool TUN = false;               // TUN inbound, fake-IP DNS and TUN routing
  std::string LogOutput{};        // engine log file; empty: warnings to the engine's default output
  std::string CacheFile{};        // engine cache file; empty: none
  SplitTunnel Split{};
  AltTLSBridge AltTLS{};
};

// Outbound tags "node-0", "node-1", ... follow the order of `nodes`.
// Fails only with ErrNoNodes, for an empty node list.
base::Result<platform::json::Value> BuildClientConfig(const std::vector<bundle::NodeEntry>& nodes,
                                                      const Options& options);

}  // namespace engineconf
