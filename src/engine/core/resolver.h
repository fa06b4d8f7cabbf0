#pragma once
// Name lookups for the engine's TCP dials, without blocking a thread. Each lookup runs its own
// resolver on the caller's executor, so lookups never wait for one another and a lookup that
// never gets an answer costs only its own dial. Names are found as getaddrinfo would: the hosts
// file and DNS in the order the system's name-service configuration gives, with the servers,
// search domains and options of the system's resolver configuration, read afresh per lookup.
// Thread-safe: Lookup may run on many strands at once.
#include <cstdint>
#include <string>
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
};

// Returns the addresses of `name` in the order to try them. An IP literal is returned as it is,
// without asking anyone. Errors read "lookup <name>: <cause>" and carry ErrHostUnreachable
// (ErrTimeout as well when the servers did not answer). Has no deadline of its own beyond the
// resolver's configured timeouts: callers race it against theirs, and cancelling it abandons
// the lookup at once.
net::awaitable<Result<std::vector<net::ip::address>>> LookupHost(
    const std::string& name, const ResolverOptions& options = {});

}  // namespace engine
