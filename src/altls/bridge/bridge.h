#pragma once
// The HTTP bridge: serves plain HTTP requests for the service's names and forwards each one to
// the name's origin over TLS, on connections whose server key matched one of the name's pins.
// Page content passes unchanged; the origin's Strict-Transport-Security header is dropped, HTML
// that links to itself with absolute https:// addresses is reported, and every failure is
// answered with a 502 diagnosis page. It serves on the plain-HTTP loopback listener and inside
// every TLS connection the front terminates.
// Thread-safe: a Bridge is immutable once built; a BridgeHandler may serve many connections on
// many threads at once. The callbacks are called from those threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "altls/bridge/stream.h"
#include "altls/dial/origin.h"
#include "altls/pins/pin.h"
#include "base/wait_group.h"

namespace altls {

using VerifiedFunc = std::function<void(const std::string& host, const PinSet& pins)>;
using ErrorFunc = std::function<void(const std::string& host, const base::Error& err)>;

// Limits of the HTTP server and of the origin side.
inline constexpr std::chrono::seconds kHeaderReadTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{60};
// How long an origin may take to start its answer, and to send the next piece of a body.
inline constexpr std::chrono::seconds kOriginResponseTimeout{60};
inline constexpr std::size_t kMaxIdlePerHost = 4;
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;
inline constexpr std::uint64_t kMaxRequestBody = 64ull * 1024 * 1024;
inline constexpr std::size_t kSelfLinkScan = 65536;

class BridgeHandler;

struct Bridge {
  std::shared_ptr<PinSource> Pins;  // may be absent
  AddrOverride OriginAddr;          // when absent, Pins is asked as an AddrSource
  altls::Dialer Dialer;             // TCP to origins; the system dialer when absent
  VerifiedFunc OnVerified;
  ErrorFunc OnError;
  bool ZoneListStale = false;

  // A handler with an origin connection pool of its own.
  std::shared_ptr<BridgeHandler> Handler() const;
};

// Serves HTTP/1.1 connections for one Bridge, keeping up to four verified idle origin
// connections per name for later requests.
class BridgeHandler {
 public:
  explicit BridgeHandler(Bridge bridge);
  ~BridgeHandler();

  // Serves requests on `client` until it closes, idles for 60 seconds (10 before the first
  // request), sends something that is not HTTP, or a response cannot be delimited otherwise.
  void ServeConn(Stream& client, const Context& ctx);

  // Opens a TLS connection to the origin of `host` whose key matched a pin.
  // Errors: ErrNoPin ("%w: no pin source is configured", "%w: <host>"), and the pin source's,
  // originAddr's and DialOrigin's errors unchanged.
  base::Result<std::unique_ptr<OriginConn>> dialVerified(const Context& ctx,
                                                         std::string_view host);

  struct Pool;
  struct Request;

 private:
  // Sends one request on to its origin and the answer back; true when `client` may carry
  // another request.
  bool Forward(Stream& client, Request& req, const Context& ctx);

  Bridge bridge_;
  std::unique_ptr<Pool> pool_;
};

// Accepts connections on `listener` and serves each on a thread of its own until accepting
// fails; returns that failure (Listener::Close is how it is stopped). The threads are counted in
// `handlers` when given, so that an owner can wait for them to end.
base::Error serveHTTP(Listener& listener, const Bridge& bridge,
                      std::shared_ptr<base::WaitGroup> handlers = nullptr);

// The 502 page for `err` on `host` (already normalised), as the HTML text.
std::string errorPage(std::string_view host, const base::Error& err, bool zone_list_stale);

}  // namespace altls
