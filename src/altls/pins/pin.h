#pragma once
// Key pins of the service's names: the text form of a published pin (usage 3, selector 1,
// matching type 1, then the SHA-256 of a SubjectPublicKeyInfo in hex), the PinSet value that
// carries the accepted digests of one name, the interfaces through which pins, addresses and
// connections are obtained, and the error kinds of the whole alt-TLS side.
// Thread-safe: PinSet values are immutable once built and shared between threads freely.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "altls/host/host.h"  // hostOnly, shared by every part of the alt-TLS side
#include "altls/pins/conn.h"
#include "base/error.h"
#include "base/result.h"

namespace altls {

// Error kinds of the alt-TLS side. Each error carries one of them whatever wraps it later; the
// diagnosis pages are chosen by kind.
inline constexpr base::ErrorKind ErrNoPin{"this veln name has published no TLS key fingerprint"};
inline constexpr base::ErrorKind ErrKeyMismatch{
    "the site presented a key that does not match the one published on-chain"};
inline constexpr base::ErrorKind ErrUnreachable{"the site did not answer"};
inline constexpr base::ErrorKind ErrResolverUnavailable{"the veln resolver did not answer"};
inline constexpr base::ErrorKind ErrNameNotResolved{
    "this name did not resolve in the veln namespace"};
inline constexpr base::ErrorKind ErrChainUnavailable{
    "could not establish what the chain says about this name"};
inline constexpr base::ErrorKind ErrNotAPin{"not an veln pin"};

// Reads one pin in text form ("3 1 1 <64 hex>", fields separated by runs of white space) and
// returns its digest as 64 lower-case hex characters. Every failure is of kind ErrNotAPin.
base::Result<std::string> ParsePin(std::string_view text);

// The SHA-256 of `spki` (the DER SubjectPublicKeyInfo as found inside a certificate), as 64
// lower-case hex characters.
std::string SpkiDigest(std::span<const std::uint8_t> spki);

// The accepted digests of one name. An empty set is a legitimate answer of a lookup (the name
// publishes no usable pin); its users turn it into ErrNoPin.
struct PinSet {
  // 64 lower-case hex characters each, in the order the source delivered them; duplicates stay.
  std::vector<std::string> Digests;
  // How long the source says the set may be reused; 0 means not stated. Set by the lookups,
  // read by the pin cache.
  std::chrono::nanoseconds ttl{0};

  bool Empty() const { return Digests.empty(); }
  // True when the digest of `spki` equals one of the entries. Every entry is visited and every
  // byte of an entry of the digest's length compared, whether or where a byte differs, so the
  // time taken does not tell which entry matched or how much of it.
  bool Matches(std::span<const std::uint8_t> spki) const;
  // The entries joined with ", ".
  std::string String() const;
};

// Parses every text with ParsePin and keeps the accepted digests in input order; rejected texts
// are dropped silently. ttl stays 0.
PinSet NewPinSet(const std::vector<std::string>& texts);

// Where the pins of a name come from.
class PinSource {
 public:
  virtual ~PinSource() = default;
  // The pins the owner of `name` published. An empty set without an error means the name exists
  // but publishes no usable pin.
  virtual base::Result<PinSet> PinsFor(const Context& ctx, std::string_view name) = 0;
};

// Where to connect for a name.
class AddrSource {
 public:
  virtual ~AddrSource() = default;
  // "host:port" to connect to for `name`.
  virtual base::Result<std::string> AddrFor(const Context& ctx, std::string_view name) = 0;
};

}  // namespace altls
