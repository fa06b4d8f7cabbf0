#pragma once
// Finds the local process that owns a TCP connection or a UDP socket, for the process_name rule
// key. Linux only: the kernel's socket tables (/proc/net/tcp, /proc/net/udp and their IPv6
// twins) give the socket's inode for a local address and port, the processes' descriptor tables
// (/proc/<pid>/fd) give its owner, and the owner's /proc/<pid>/exe gives the executable. Only processes whose /proc entries this process
// may read can be found. Blocking file reads; thread-safe.
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace engine::router {

enum class SocketKind { kTcp, kUdp };

// The final path component of the executable of the process owning the socket whose local
// endpoint is `local` ("curl"). A UDP socket bound to the wildcard address on that port counts
// when no socket is bound to the exact address (a client that never bound its socket). An IPv4
// endpoint is also looked for in its IPv4-mapped IPv6 form
// (a dual-stack socket) and the reverse. Errors: "no socket for <endpoint>",
// "no process owns socket <inode>", or the failing read.
base::Result<std::string> FindProcessName(const boost::asio::ip::tcp::endpoint& local,
                                          SocketKind kind = SocketKind::kTcp);

}  // namespace engine::router
