#pragma once
// Pins of the service's names read from a registry contract on a public blockchain, through
// several independent JSON-RPC providers asked in parallel; an answer counts only when enough
// providers return exactly the same bytes. ChainFirst pairs the chain reader (pins) with an
// address source (in practice the network's resolver).
// Thread-safe: PinsFor may be called from any number of threads at once. Each lookup runs one
// task per provider; a task left behind after an early agreement ends on its own within the
// call's 10-second limit, and the ChainPins waits for such tasks when it is destroyed.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "altls/lookup/pin_cache.h"
#include "altls/pins/pin.h"
#include "platform/http/http.h"

namespace altls {

inline constexpr std::chrono::seconds kRPCLimit{10};
inline constexpr std::size_t kMaxRPCBody = 1 << 20;

// How many providers must agree: `configured` when above 0, else 2; never more than `providers`.
int Agreement(int configured, int providers);

class ChainPins final : public PinSource {
 public:
  ChainPins() = default;
  ChainPins(const ChainPins&) = delete;
  ChainPins& operator=(const ChainPins&) = delete;
  // Waits for provider tasks still running (each ends within its 10-second limit).
  ~ChainPins() override;

  std::vector<std::string> RPCURLs;  // one JSON-RPC endpoint per provider
  std::string Registry;              // the contract's address, sent unchanged as "to"
  // Opens the HTTP connections; the system dialer when empty. Provider tasks hold a copy, so
  // what it refers to must outlive this ChainPins.
  Dialer Dial;
  int Agreement = 0;  // providers that must agree; 0 or less means 2
  NowFunc Now;        // the cache's clock

  // The agreed pins of `name`. An agreed empty record gives an empty set, cached for 20
  // seconds. Errors: ErrNoPin for an empty name; ErrChainUnavailable for everything else
  // (nothing configured, too few answers, disagreement). Failures are not cached.
  base::Result<PinSet> PinsFor(const Context& ctx, std::string_view name) override;

  const pinCache& cache() const { return cache_; }

 private:
  struct Tasks {
    std::mutex mu;  // guards running
    std::condition_variable done;
    int running = 0;
  };
  // Lookups come and go for as long as the service runs: the HTTP client's library stays loaded
  // until this is destroyed (after the destructor has waited for the provider tasks) rather than
  // being loaded and unloaded around each lookup.
  platform::http::KeepLoaded keep_http_loaded_;
  pinCache cache_;
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

// The chain reader for pins, another source for addresses. Neither is owned.
class ChainFirst final : public PinSource, public AddrSource {
 public:
  ChainPins* Chain = nullptr;
  AddrSource* Addr = nullptr;

  base::Result<PinSet> PinsFor(const Context& ctx, std::string_view name) override;
  // Addr's answer unchanged; without Addr, ErrUnreachable.
  base::Result<std::string> AddrFor(const Context& ctx, std::string_view name) override;
};

// The steps of a lookup, exposed for tests, fuzzers and the test registry.
//
// ABI encoding of a call with two string arguments.
std::vector<std::uint8_t> abiEncodeStrings(std::span<const std::uint8_t, 4> selector,
                                           std::string_view first, std::string_view second);
// The registry call for `owner` (trimmed, lower-cased, trailing dots removed) and `type`
// (trimmed, upper-cased).
std::vector<std::uint8_t> encodeResolveCall(std::string_view owner, std::string_view type);
// The JSON-RPC request body of an eth_call of `data` on `registry`.
std::string ethCallBody(std::string_view registry, std::span<const std::uint8_t> data);
// The record bytes in a provider's reply body to that request (plain errors naming `url`).
base::Result<std::vector<std::uint8_t>> parseRPCReply(std::string_view url, std::string_view body);
// The record bytes of an ABI (bytes,address,bool) return value; no bytes when the flag says the
// registry has no record. Errors are ErrChainUnavailable; lengths are checked against the bytes
// present before anything is copied.
base::Result<std::vector<std::uint8_t>> decodeResolveResult(std::span<const std::uint8_t> ret);
// "TTL, pin, pin, ...": the TTL in seconds (a duration with "s" appended), then pins. Never fails.
PinSet pinSetFromRdata(std::span<const std::uint8_t> rdata);
// One provider's answer: POST the call, check the reply, decode it. Plain errors.
base::Result<std::vector<std::uint8_t>> ethCall(const Context& ctx, const Dialer& dial,
                                                std::string_view url, std::string_view registry,
                                                std::span<const std::uint8_t> data);
// Reads a duration in decimal-with-unit notation ("300s", "1.5h", "2h45m", "-5s"); units ns, us,
// µs, ms, s, m, h.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace altls
