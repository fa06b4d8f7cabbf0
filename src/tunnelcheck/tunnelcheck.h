#pragma once
// The tunnel check: one HTTP request through the local SOCKS5 proxy, right after the engine has
// started, classified into a Verdict whose three texts let the user tell a fault of this app
// from a dead or moved node and from an intercepting network.
//
// The check never fails as a call: every problem becomes a verdict, with the underlying error in
// Err for logs. Redirects are not followed (a 3xx is an answer), connections are not reused,
// HTTP/2 is attempted over TLS, and at most kMaxBodyBytes of the answer's body are read. TLS to
// the probe is verified against the system's roots, or against SSL_CERT_FILE / SSL_CERT_DIR
// when set.
// Thread-safe: each call uses only its own state. Blocks the caller for about the timeout at
// most.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/socks5/socks5.h"

namespace tunnelcheck {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kDefaultTimeout{8};
// The local dial to the proxy port gives up after this long (or the timeout, if shorter).
inline constexpr std::chrono::seconds kLocalDialTimeoutCap{2};
inline constexpr std::size_t kMaxBodyBytes = 4096;

struct Verdict {
  std::string Code;  // "ok", "check_unavailable", "no_traffic", "wrong_answer"
  std::string Title;
  std::string Detail;
  std::string Advice;
  int Status = 0;  // HTTP status of the answer; 0 when none came
  Clock::duration Took{};
  std::optional<base::Error> Err;

  bool OK() const { return Code == "ok"; }
};

// Opens a connection to `address` ("host:port") over `network` ("tcp") and returns it connected,
// or fails; gives up at `deadline`, which stands for the check's context.
using DialFunc = std::function<base::Result<platform::socks5::Socket>(
    std::string_view network, std::string_view address, Clock::time_point deadline)>;

// Checks through the SOCKS5 proxy at `proxy_addr` ("127.0.0.1:1080", "[::1]:1080"). A timeout of
// zero or less means kDefaultTimeout. When the proxy port does not answer a plain TCP dial within
// min(timeout, kLocalDialTimeoutCap): "check_unavailable" with Err "local proxy ADDR: CAUSE".
Verdict Check(std::string_view proxy_addr, std::string_view probe_url,
              std::chrono::milliseconds timeout);

// The same check over any dialer: GET `probe_url` with every connection opened by `dial`.
// No answer (timeout included): "no_traffic"; status 1xx or >= 400: "wrong_answer" with Err
// "unexpected status N from URL"; otherwise "ok". A URL that cannot be requested:
// "check_unavailable".
Verdict CheckThrough(const DialFunc& dial, std::string_view probe_url,
                     std::chrono::milliseconds timeout);

// Sets v.Took to the time since `start`, unless it is already set.
Verdict took(Verdict v, Clock::time_point start);

}  // namespace tunnelcheck
