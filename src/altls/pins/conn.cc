/*
 * Implements the deadline-bound and stop-aware I/O of the alt-TLS side over nonblocking socket
 * calls. Await is the single waiting point: WriteAll calls it when send would block, ReadFull
 * calls it before every recv, and AwaitReady exposes it to other callers. Each wait therefore ends
 * on readiness, on the context's deadline, or within one 50 ms poll slice of a stop request. The
 * dialers check the stop token only before passing a deadline (the context's, or 30 seconds from
 * now) to the SOCKS5 platform calls.
 */
#include "altls/pins/conn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/strings.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace altls {
namespace {

// How often a wait looks at the stop token.
constexpr std::chrono::milliseconds kStopPoll{50};
constexpr std::chrono::seconds kDefaultDialLimit{30};

// Waits until `fd` is ready for `events`, the deadline passes or the context is stopped.
base::Result<> Await(int fd, short events, const Context& ctx) {
  // Polls in slices of at most 50 ms so that a stop request is noticed between slices. A poll
  // timeout (n == 0) or EINTR just starts another slice.
  for (;;) {
    if (ctx.Stopped()) return base::Error::Msg("operation canceled");
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kStopPoll);
    if (ctx.deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - Clock::now());
      if (left.count() <= 0) return base::Error::Msg("i/o timeout");
      // The remainder is truncated to whole milliseconds, so 1 ms is added to let poll run past
      // the deadline; the next pass then returns i/o timeout.
      wait = std::min(wait, left + std::chrono::milliseconds(1));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Error::Msg("poll: " + base::ErrnoText(errno));
  }
}

Clock::time_point DeadlineOr(const Context& ctx, Clock::duration fallback) {
  return ctx.deadline ? *ctx.deadline : Clock::now() + fallback;
}

}  // namespace

base::Result<> AwaitReady(int fd, short events, const Context& ctx) {
  return Await(fd, events, ctx);
}

Context Context::WithTimeout(Clock::duration limit) const {
  Context out = *this;
  const Clock::time_point mine = Clock::now() + limit;
  if (!out.deadline || mine < *out.deadline) out.deadline = mine;
  return out;
}

Dialer SystemDialer() {
  return [](const Context& ctx, std::string_view, std::string_view address) -> base::Result<Conn> {
    if (ctx.Stopped())
      return base::Error::Msg("dial tcp " + std::string(address) + ": operation canceled");
    return platform::socks5::DialTCP(address, DeadlineOr(ctx, kDefaultDialLimit));
  };
}

Dialer Socks5Dialer(std::string proxy) {
  return [proxy = std::move(proxy)](const Context& ctx, std::string_view,
                                    std::string_view address) -> base::Result<Conn> {
    if (ctx.Stopped())
      return base::Error::Msg("dial tcp " + std::string(address) + ": operation canceled");
    return platform::socks5::Dial(proxy, address, DeadlineOr(ctx, kDefaultDialLimit));
  };
}

const Dialer& DialerOr(const Dialer& dial) {
  // Built once on first use and never destroyed, so the returned reference stays valid for the
  // whole program.
  static const Dialer* const kSystem = new Dialer(SystemDialer());
  return dial ? dial : *kSystem;
}

Clock::time_point clockOf(const NowFunc& now) { return now ? now() : Clock::now(); }

base::Result<> WriteAll(const Conn& conn, std::span<const std::uint8_t> data, const Context& ctx) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Send is tried first, and the loop waits only when the socket buffer is full. MSG_NOSIGNAL
    // turns a closed peer into EPIPE instead of a signal.
    const ssize_t n =
        ::send(conn.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Result<> r = Await(conn.get(), POLLOUT, ctx); !r) return r;
      continue;
    }
    // A zero-byte send is reported as a broken pipe.
    return base::Error::Msg(base::ErrnoText(n < 0 ? errno : EPIPE));
  }
  return {};
}

base::Result<> ReadFull(const Conn& conn, std::span<std::uint8_t> buf, const Context& ctx) {
  std::size_t done = 0;
  while (done < buf.size()) {
    if (base::Result<> r = Await(conn.get(), POLLIN, ctx); !r) return r;
    // If recv returns EAGAIN after poll reported readiness, the loop just goes back to waiting.
    const ssize_t n = ::recv(conn.get(), buf.data() + done, buf.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return base::Error::Msg("unexpected EOF");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Error::Msg(base::ErrnoText(errno));
    }
  }
  return {};
}

}  // namespace altls
