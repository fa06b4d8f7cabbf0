#pragma once
// The fake-IP pools: a synthetic address per name, handed out in sequence from a configured range
// and mapped back to the name when a connection to it arrives. Per family, addresses run from the
// range's base + 2 up to, but excluding, its last address, then wrap to base + 2; a name keeps the
// address it has; when the sequence reaches an address still mapped to another name, that mapping
// is dropped and the address goes to the new name.
// Thread-safe: every call may run on any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"
#include "engine/option/options.h"

namespace engine::dns {

// What one family's pool holds, for the cache file: its range, the next offset it hands out, and
// every name with the offset of its address.
struct FakeIpPoolState {
  option::Prefix range;
  std::uint64_t cursor = 0;
  std::map<std::string, std::uint64_t> names;
};

struct FakeIpState {
  std::optional<FakeIpPoolState> v4;
  std::optional<FakeIpPoolState> v6;
};

class FakeIpStore {
 public:
  // Told of each new mapping while the store's lock is held: it must not call back into the store.
  // `offset` is the address's place in its family's range.
  using Observer = std::function<void(const std::string& name, bool v6, std::uint64_t offset)>;

  // Create phase. Errors: "inet4_range: prefix too small" when a range has no address to hand out
  // (fewer than four addresses), likewise for inet6_range, and a range of the wrong family.
  static base::Result<std::unique_ptr<FakeIpStore>> Create(
      const std::optional<option::Prefix>& inet4_range,
      const std::optional<option::Prefix>& inet6_range);

  // The address of `name` in the family asked (v6 false: IPv4), allocating one if needed. Errors:
  // "missing IPv4 fakeip address range", "missing IPv6 fakeip address range".
  base::Result<boost::asio::ip::address> Allocate(const std::string& name, bool v6);

  // True when `ip` lies inside one of the ranges.
  bool Contains(const boost::asio::ip::address& ip) const;
  // The name `ip` was handed out for, if it is still mapped.
  std::optional<std::string> Lookup(const boost::asio::ip::address& ip) const;

  // A copy of the pools, and a restore of pools whose range equals the configured one (others
  // are ignored, so allocation restarts from the beginning of their range).
  FakeIpState Snapshot() const;
  void Restore(const FakeIpState& state);
  void SetObserver(Observer observer);

 private:
  struct Pool {
    option::Prefix range;  // host bits cleared
    std::uint64_t first = 2;
    std::uint64_t limit = 0;  // the last address's offset, never handed out
    std::uint64_t cursor = 2;
    std::map<std::string, std::uint64_t> by_name;
    std::map<std::uint64_t, std::string> by_offset;
  };

  static base::Result<Pool> MakePool(const option::Prefix& range, bool v6, const char* key);
  std::optional<std::uint64_t> OffsetOf(const Pool& pool, const boost::asio::ip::address& ip) const;
  boost::asio::ip::address AddressOf(const Pool& pool, std::uint64_t offset) const;

  mutable std::mutex mu_;  // guards the pools and the observer
  std::optional<Pool> v4_;
  std::optional<Pool> v6_;
  Observer observer_;
};

}  // namespace engine::dns
