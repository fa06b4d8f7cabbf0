/*
 * Builds and starts the local alt-TLS service for up when the Internet switch is on, and reports
 * the bridge settings that route traffic to it. StartVelnInternet loads a trusted-mode CA when one
 * applies and picks the resolver. It makes every dial go through the local SOCKS5 proxy, wires log
 * callbacks, and attaches a chain pin reader when configured. Only after Start succeeds does it
 * print the trusted-mode state and fill the bridge from the ports the service chose. Each message
 * goes to the caller's log as one whole line, and the boolean marks it as a warning or as
 * information.
 */
#include "clientflow/internet.h"

#include "altls/ca/local_ca.h"
#include "altls/lookup/chain_pins.h"
#include "altls/trust/trusted_mode.h"
#include "altls/trust/truststore.h"
#include "base/hostport.h"
#include "clientflow/trust.h"
#include "platform/socks5/socks5.h"

namespace clientflow {
namespace {

// Platform name handed to the trust helpers to pick this system's measurement.
constexpr char kOS[] = "linux";

constexpr std::string_view kSingleEndpoint =
    "reading pins from the chain via ONE RPC endpoint — no cross-check. That provider alone "
    "cannot impersonate a site (the address still comes from the node), but it can refuse you "
    "one, and it is a single party to trust. Configure a second, independent endpoint to get the "
    "agreement check.";
constexpr std::string_view kProviderDisclosure =
    "those providers learn which veln names you look up. The request rides the tunnel and "
    "reaches them from the node, not from you, so nobody in your country sees it — but the node "
    "already carries all your traffic, while a provider did not. This trades less trust in the "
    "node for more disclosure to a company you had no dealings with.";
constexpr std::string_view kRegenerated =
    "the admin-zone list changed, so the certificate was regenerated — install the new one "
    "(trust-install, or the GUI's Veln Internet screen) to get the padlock back";
constexpr std::string_view kNotSetUp =
    "trusted mode: not set up — admin-zone sites open with a certificate warning. trust-install "
    "(or the GUI's Veln Internet screen) sets up the ordinary padlock.";
constexpr std::string_view kZoneListStale =
    "This app needs an update: veln has added a group of names this version does not know about. "
    "Sites under them open with a certificate warning you can accept until you update — they are "
    "not broken.";

}  // namespace

altls::Dialer tunnelDial(const config::Client& client) {
  // Joins the listen address and port into host:port for the SOCKS5 dialer, so the service's
  // connections leave through the tunnel's local proxy.
  const std::string proxy =
      base::JoinHostPort(client.SocksListen, static_cast<std::uint16_t>(client.SocksPort));
  return altls::Socks5Dialer(proxy);
}

int ChainAgreement(const config::Client& client) {
  // Passes the configured count together with the number of endpoints, and altls::Agreement
  // settles the figure that is shown.
  return altls::Agreement(client.ChainAgreementCount, static_cast<int>(client.ChainRPCURLs.size()));
}

std::vector<std::string> ChainNotices(const config::Client& client) {
  if (!client.ChainReaderOn()) return {};
  std::vector<std::string> lines;
  // With one endpoint there is nothing to cross-check, so a fixed warning replaces the count line.
  // With three endpoints, for example, the line reads "via 3 RPC endpoints (N must agree)", where
  // N is what ChainAgreement returns.
  if (client.ChainRPCURLs.size() == 1) {
    lines.emplace_back(kSingleEndpoint);
  } else {
    lines.push_back("reading pins from the chain via " +
                    std::to_string(client.ChainRPCURLs.size()) + " RPC endpoints (" +
                    std::to_string(ChainAgreement(client)) + " must agree)");
  }
  // The disclosure line follows in both cases.
  lines.emplace_back(kProviderDisclosure);
  return lines;
}

base::Result<VelnInternet> StartVelnInternet(std::int64_t zone_list_version, const LogFunc& log,
                                             const config::Client& client) {
  VelnInternet out;
  // With the switch off, the empty result (no service, an all-off bridge) returns before anything
  // is logged.
  if (!client.Internet) return out;
  // Both wrappers ignore an empty log, so later prints need no check of their own.
  const auto info = [&log](std::string_view line) {
    if (log) log(false, line);
  };
  const auto warn = [&log](std::string_view line) {
    if (log) log(true, line);
  };

  // An empty optional leaves service->CA unset, which later selects the not-set-up hint instead of
  // the root line.
  std::optional<altls::LocalCA> ca =
      altls::TrustedCA(client.withStateDir().StateDir, DefaultZoneList(), kOS,
                       [&warn](const std::string& note) { warn(note); });

  auto service = std::make_unique<altls::Service>();
  // An empty ResolverAddr means the default resolver reached through the tunnel. The same choice
  // is copied into the bridge below.
  const std::string resolver =
      client.ResolverAddr.empty() ? std::string(kDefaultResolverAddr) : client.ResolverAddr;
  service->ResolverAddr = resolver;
  service->Listen = kAltTLSListen;
  service->Dial = tunnelDial(client);
  // The CA is moved into a shared const object so the service can hold it beyond this frame.
  if (ca) service->CA = std::make_shared<const altls::LocalCA>(std::move(*ca));
  service->ZoneListStale = altls::UpdateNeeded(zone_list_version);
  // The callbacks may outlive this frame: they hold their own copy of the log.
  service->OnTrustChange = [log](const std::string& verb,
                                 const std::vector<altls::Result>& results) {
    if (!log) return;
    for (const std::string& line : formatTrustResults(verb, results)) log(false, line);
  };
  service->OnError = [log](const std::string& host, const base::Error& err) {
    // An empty host is reported as "(unknown site)" so the warning still names something.
    if (log) log(true, (host.empty() ? "(unknown site)" : host) + " refused: " + err.message());
  };
  service->OnVerified = [log](const std::string& host, const altls::PinSet& pins) {
    if (log) {
      log(false, host + " verified against the chain — key " + pins.String() +
                     " (what a certificate warning, if you get one, should show)");
    }
  };
  // The chain reader gets its own copy of the RPC list, registry and agreement count. Its notices
  // are printed before the service starts.
  if (client.ChainReaderOn()) {
    auto chain = std::make_shared<altls::ChainPins>();
    chain->RPCURLs = client.ChainRPCURLs;
    chain->Registry = client.ChainZoneRegistry;
    chain->Agreement = client.ChainAgreementCount;
    service->Chain = chain;
    for (const std::string& line : ChainNotices(client)) info(line);
  }
  // A start failure returns the error unchanged, and the unstarted service is discarded with this
  // frame.
  if (base::Result<> r = service->Start(); !r) return r.error();

  // Status is printed only after a successful start. A loaded CA prints its root's nickname, plus
  // a warning if it was regenerated. Without a CA, the set-up hint appears only on platforms
  // measured for trusted mode.
  if (service->CA) {
    info("trusted mode: on — root " + altls::RootNickname(service->CA->RootFingerprint()));
    if (service->CA->Superseded()) warn(kRegenerated);
  } else if (altls::TrustedModeMeasured(kOS)) {
    info(kNotSetUp);
  }
  if (service->ZoneListStale) warn(kZoneListStale);

  // Ports are read from the started service and copied into the bridge along with the listen
  // address and resolver.
  const auto [http_port, https_port] = service->Ports();
  out.bridge.Enabled = true;
  out.bridge.Address = kAltTLSListen;
  out.bridge.HTTPPort = http_port;
  out.bridge.HTTPSPort = https_port;
  out.bridge.ResolverAddr = resolver;
  out.service = std::move(service);
  return out;
}

}  // namespace clientflow
