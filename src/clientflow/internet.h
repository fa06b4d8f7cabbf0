#pragma once
// Starting the alt-TLS side of `up`: decides whether trusted mode applies, fills and starts the
// alt-TLS service, switches the chain reader on when it is configured, prints what the user
// needs to know, and returns the routing options that send the zones' web traffic to the
// service.
// Thread-compatible: StartVelnInternet runs on the thread of `up`; the service it returns calls
// the log from its own threads, one whole line per call.
#include <memory>
#include <string>
#include <vector>

#include "altls/pins/conn.h"
#include "altls/service/service.h"
#include "base/result.h"
#include "clientflow/up.h"
#include "config/config.h"
#include "engineconf/config.h"

namespace clientflow {

// Where the network's resolver answers when VELN_RESOLVER_ADDR is empty: the node's loopback,
// reached through the tunnel.
inline constexpr char kDefaultResolverAddr[] = "127.0.0.1:5533";
inline constexpr char kAltTLSListen[] = "127.0.0.1";

struct VelnInternet {
  std::unique_ptr<altls::Service> service;  // null when the switch is off
  engineconf::AltTLSBridge bridge;          // all off when the switch is off
};

// Starts the alt-TLS side when VELN_INTERNET is on; with it off, nothing is started or printed.
// `log` may be empty (nothing is printed). A failure to start the service is returned unchanged.
base::Result<VelnInternet> StartVelnInternet(std::int64_t zone_list_version, const LogFunc& log,
                                             const config::Client& client);

// Every connection through the local proxy (VELN_SOCKS_LISTEN and VELN_SOCKS_PORT).
altls::Dialer tunnelDial(const config::Client& client);

// What the user is told about the chain reader; nothing when it is off.
std::vector<std::string> ChainNotices(const config::Client& client);
// How many chain endpoints must agree.
int ChainAgreement(const config::Client& client);

}  // namespace clientflow
