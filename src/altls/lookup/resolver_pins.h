#pragma once
// Pins and addresses of the service's names from the network's own resolver: a TLSA question
// for the name's HTTPS service and an A question, each over DNS on TCP on a fresh connection
// (usually through the tunnel), bounded by 5 seconds. Pin answers are cached.
// Thread-safe: PinsFor and AddrFor may be called from any number of threads at once; only the
// cache is shared, and its lock is never held across network I/O.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "altls/lookup/pin_cache.h"
#include "altls/pins/pin.h"

namespace altls {

inline constexpr std::chrono::seconds kResolverLimit{5};

class ResolverPins final : public PinSource, public AddrSource {
 public:
  std::string Addr;  // the resolver's TCP address, "host:port"
  Dialer Dial;       // how to reach it; the system dialer when empty
  NowFunc Now;       // the cache's clock; the steady clock when empty

  // The name's pins, from the cache or the resolver; an empty set when the name publishes no
  // usable pin. Errors: ErrNoPin (empty or unusable name, an error answer other than name error,
  // a malformed answer), the bare ErrNameNotResolved, ErrResolverUnavailable (transport).
  // Nothing failed is cached.
  base::Result<PinSet> PinsFor(const Context& ctx, std::string_view name) override;
  // The name's IPv4 address with port 443; never cached. Errors: ErrUnreachable (empty or
  // unusable name, an error answer, no address), ErrResolverUnavailable (transport, malformed
  // answer).
  base::Result<std::string> AddrFor(const Context& ctx, std::string_view name) override;

  const pinCache& cache() const { return cache_; }

 private:
  base::Result<PinSet> query(const Context& ctx, const std::string& name);
  base::Result<std::string> queryAddr(const Context& ctx, const std::string& name);
  base::Result<std::string> exchange(const Context& ctx, const std::string& message);

  pinCache cache_;
};

// The steps of a lookup that read the resolver's bytes, exposed for tests and fuzzers.
//
// Reads one framed answer from `conn`: a 2-byte big-endian length (0 is refused with
// "implausible answer length 0"), then exactly that many bytes.
base::Result<std::string> readFramed(const Conn& conn, const Context& ctx);
// The pins of a TLSA answer: only records of type TLSA, class IN, owned by `qname` (any letter
// case) count; the smallest TTL among them becomes the set's ttl.
base::Result<PinSet> parseTLSAAnswer(std::span<const std::uint8_t> answer, std::string_view qname);
// The address in an A answer, in dotted-decimal form.
base::Result<std::string> parseAddrAnswer(std::span<const std::uint8_t> answer,
                                          std::string_view name);
// "%d %d %d %s" of a TLSA record's data (usage, selector, matching type, lower-case hex).
// REQUIRES: at least 4 bytes.
std::string tlsaPresentation(std::span<const std::uint8_t> rdata);

}  // namespace altls
