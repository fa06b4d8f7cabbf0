#pragma once
// The alt-TLS service: the one object `up` starts to give verified access to the service's
// names. It binds two loopback listeners on ports the system chooses — plain HTTP served by the
// bridge, TLS served by the front — wires both to one pin source and one dialer, removes a root
// that a zone change made obsolete from the trust stores, and stops both cleanly.
// Thread-safe: Start, Stop and Ports may be called from any thread. The callbacks are called
// from the serving threads, possibly at the same time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "altls/bridge/bridge.h"
#include "altls/ca/local_ca.h"
#include "altls/lookup/chain_pins.h"
#include "altls/lookup/resolver_pins.h"
#include "altls/trust/truststore.h"

namespace altls {

class TLSFront;

using TrustChangeFunc =
    std::function<void(const std::string& what, const std::vector<Result>& results)>;

class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Settings, filled before Start.
  std::string ResolverAddr;            // the network resolver, "host:port"; required
  std::string Listen;                  // host of both listeners; empty means "127.0.0.1"
  altls::Dialer Dial;                  // every outgoing connection; plain TCP when absent
  ErrorFunc OnError;
  AddrOverride OriginAddr;
  std::shared_ptr<const LocalCA> CA;   // trusted mode only
  bool ZoneListStale = false;
  std::optional<TrustStores> Stores;   // where a superseded root is removed; absent: the OS's
  TrustChangeFunc OnTrustChange;
  VerifiedFunc OnVerified;
  std::shared_ptr<ChainPins> Chain;    // when present, pins come from the chain first

  // Binds, wires and starts serving; nothing when already running. Errors: "altls: no resolver
  // address — the veln internet cannot verify anything", "altls: bind the http bridge: %w",
  // "altls: bind the passthrough listener: %w"; nothing stays bound after a failure.
  base::Result<> Start();
  // Stops accepting, waits for both serve loops, and gives the connections already accepted a
  // moment (kHandlerDrain) to end, so that none still runs as the process exits. Nothing when
  // not running.
  void Stop();
  static constexpr std::chrono::milliseconds kHandlerDrain{2000};
  // (plain-HTTP port, TLS port); (0, 0) when not running.
  std::pair<std::uint16_t, std::uint16_t> Ports() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Listener> http_ln_;
  std::shared_ptr<Listener> https_ln_;
  std::shared_ptr<ResolverPins> pins_;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  bool running_ = false;
  std::vector<std::thread> stop_waiters_;
  std::shared_ptr<base::WaitGroup> http_handlers_;  // the bridge's connection threads
  std::shared_ptr<TLSFront> front_;                 // counts its own connection threads
};

}  // namespace altls
