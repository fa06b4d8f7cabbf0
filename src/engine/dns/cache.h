#pragma once
// The DNS module's answer cache: whole reply messages keyed by question (and by server when
// caches are independent), kept for the smallest TTL among their records. Only successful and
// "name does not exist" replies are kept; one without records or with a TTL of 0 is not. Served
// copies carry the TTLs aged by the time spent in the cache. Bounded: the least recently used
// entry goes when the cache is full.
// Thread-safe.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/core/clock.h"

namespace engine::dns {

inline constexpr std::size_t kDefaultCacheCapacity = 4096;

class AnswerCache {
 public:
  explicit AnswerCache(std::size_t capacity = kDefaultCacheCapacity) : capacity_(capacity) {}

  // A copy of the reply cached under `key` with its TTLs aged, or nothing when there is none or
  // it has expired (then it is dropped).
  std::optional<std::string> Get(const std::string& key);
  // Keeps `reply` under `key` when it may be cached (see above).
  void Put(const std::string& key, const std::string& reply);

  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::string reply;
    EngineClock::time_point stored;
    EngineClock::time_point expires;
  };

  std::size_t capacity_;
  mutable std::mutex mu_;  // guards lru_ and index_
  std::list<Entry> lru_;   // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace engine::dns
