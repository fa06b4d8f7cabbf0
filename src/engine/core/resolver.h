#pragma once
// Name lookups for the engine's TCP dials, without blocking a thread. Each lookup runs its own
// resolver on the caller's executor, so lookups never wait for one another and a lookup that
// never gets an answer costs only its own dial. Names are found as getaddrinfo would: the hosts
// file and DNS in the order the system's name-service configuration gives, with the servers,
// search domains and options of the system's resolver configuration, read afresh per lookup.
// Thread-safe: Lookup may run on many strands at once.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/core/stream.h"

namespace engine {

struct ResolverOptions {
  // The resolver configuration file; empty means the system's (/etc/resolv.conf).
  std::string resolv_conf;
  // The port the configured servers are asked on; 0 means the standard port 53. Lets a test
  // run its servers without privileges.
  std::uint16_t dns_port = 0;
  // Servers asked in place of the configuration's, as "127.0.0.1:5353,[::1]:53"; empty: the
  // configuration's.
  std::string servers;
  // When set, LookupHost hands names to it instead of the system's resolver (the engine's DNS
  // module, when the document names a resolver for the engine's own lookups).
  std::function<net::awaitable<Result<std::vector<net::ip::address>>>(const std::string& name)>
      lookup;
};

// Returns the addresses of `name` in the order to try them. An IP literal is returned as it is,
// without asking anyone. Errors read "lookup <name>: <cause>" and carry ErrHostUnreachable
// (ErrTimeout as well when the servers did not answer). Has no deadline of its own beyond the
// resolver's configured timeouts: callers race it against theirs, and cancelling it abandons
// the lookup at once.
net::awaitable<Result<std::vector<net::ip::address>>> LookupHost(
    const std::string& name, const ResolverOptions& options = {});

// The addresses the system's hosts file gives `name` in one family (IPv6 when `v6`); empty when it
// gives none or cannot be read. Reads the file on the caller's thread (it is local and small).
std::vector<net::ip::address> LookupHostsFile(const std::string& name, bool v6);

// Sends one DNS query message (wire form) to the configured servers as the system's resolver
// would (UDP, TCP when the answer is truncated, retries and the next server on failure) and
// returns the answer message as received, whatever its response code, unless every server failed
// (server failure, refusal, timeout). `what` names the query in errors ("lookup <what>: <cause>",
// kinds as LookupHost's). Cancelling it abandons the query at once.
net::awaitable<Result<std::string>> QueryMessage(std::string_view message, const std::string& what,
                                                 const ResolverOptions& options = {});

}  // namespace engine
