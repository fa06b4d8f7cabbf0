#pragma once
// The bounded pin cache shared by the resolver and chain lookups: at most 512 names, evicted in
// the order they were first inserted, with lifetimes taken from the answer.
// Thread-safe: readers share a lock and never wait for each other; a writer holds the lock for
// the map and list operations alone, never across network I/O.
#include <chrono>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "altls/pins/pin.h"

namespace altls {

inline constexpr std::size_t kPinCacheNames = 512;
inline constexpr std::chrono::seconds kEmptyPinLifetime{20};
inline constexpr std::chrono::seconds kMaxPinLifetime{300};

class pinCache {
 public:
  // The entry for `key` when its expiry lies strictly after `now`. Expired entries stay until
  // replaced or evicted.
  std::optional<PinSet> get(const std::string& key, Clock::time_point now) const;
  // Stores `pins` for `key`, expiring after 20 seconds for an empty set, else after the set's ttl
  // when it is above 0 and at most 300 seconds, else after 300 seconds. A new key beyond 512
  // evicts the oldest inserted; a known key keeps its place in the order.
  void put(const std::string& key, const PinSet& pins, Clock::time_point now);
  std::size_t size() const;

 private:
  struct cachedPins {
    PinSet pins;
    Clock::time_point expires;
  };
  mutable std::shared_mutex mu_;  // guards cache_ and order_
  std::unordered_map<std::string, cachedPins> cache_;
  std::deque<std::string> order_;  // keys in first-insertion order, each once
};

}  // namespace altls
