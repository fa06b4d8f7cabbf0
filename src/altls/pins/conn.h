#pragma once
// What every blocking step of the alt-TLS side is given and how it opens connections: a Context
// (cancellation and an optional deadline), the Dialer function type with its two stock forms
// (plain TCP, and through a SOCKS5 proxy such as the tunnel's local port), and the deadline-bound
// reads and writes the lookups are made of.
// Thread-safe: the functions share no state; a Context may be copied to any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/socks5/socks5.h"

namespace altls {

using Clock = std::chrono::steady_clock;
// An open stream connection: a connected, blocking TCP socket, closed when destroyed.
using Conn = platform::socks5::Socket;

// Cancellation and an optional deadline for one operation. A stopped context makes every wait
// of this library end within a short poll interval.
struct Context {
  std::optional<Clock::time_point> deadline;
  std::stop_token stop;

  // A copy whose deadline is at most `limit` from now; an earlier deadline already set wins.
  Context WithTimeout(Clock::duration limit) const;
  bool Stopped() const { return stop.stop_requested(); }
};

// Opens a stream connection to `address` ("host:port") over `network` (always "tcp" here),
// honouring the context. The dialer must give up by the context's deadline.
using Dialer = std::function<base::Result<Conn>(const Context& ctx, std::string_view network,
                                                std::string_view address)>;

// A plain system TCP dialer: the host is resolved by the system and each address tried in turn.
// Without a deadline it gives up after 30 seconds.
Dialer SystemDialer();
// Every connection through the SOCKS5 proxy at `proxy` ("127.0.0.1:1080"), the target sent to
// the proxy as a name and never resolved here.
Dialer Socks5Dialer(std::string proxy);
// `dial`, or the system dialer when `dial` is empty.
const Dialer& DialerOr(const Dialer& dial);

// The time "now" for a cache; the system's steady clock when `now` is empty.
using NowFunc = std::function<Clock::time_point()>;
Clock::time_point clockOf(const NowFunc& now);

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT), the context's deadline
// passes ("i/o timeout") or the context is stopped ("operation canceled").
base::Result<> AwaitReady(int fd, short events, const Context& ctx);

// Writes all of `data` to `conn` by the context's deadline. Errors: "i/o timeout", "operation
// canceled", or the system's cause ("broken pipe", ...).
base::Result<> WriteAll(const Conn& conn, std::span<const std::uint8_t> data, const Context& ctx);
// Fills `buf` from `conn`, reading until it is full or the first failure: the end of the stream
// before it is full is "unexpected EOF".
base::Result<> ReadFull(const Conn& conn, std::span<std::uint8_t> buf, const Context& ctx);

}  // namespace altls
