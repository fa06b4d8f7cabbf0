/*
 * Keeps DNS replies in a list ordered by recent use, with an index from key to list node, both
 * under mu_. Get moves a hit to the front and rewrites the copy's TTLs by whole seconds elapsed.
 * Put stores a new entry at the front and evicts from the back. Expired entries are dropped only
 * when Get finds them, or when capacity eviction reaches them.
 */
#include "engine/dns/cache.h"

#include <chrono>

#include "engine/dns/message.h"

namespace engine::dns {

std::optional<std::string> AnswerCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  const auto now = EngineClock::now();
  // An entry expires once the smallest TTL has passed: stored with TTL 30, it is gone at 30
  // seconds.
  if (now >= it->second->expires) {
    lru_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  std::string reply = it->second->reply;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second->stored);
  // Whole seconds only: after 1.9 s the TTLs are unchanged, after 2.1 s they drop by 2.
  if (elapsed.count() > 0) (void)AgeTtl(reply, static_cast<std::uint32_t>(elapsed.count()));
  return reply;
}

void AnswerCache::Put(const std::string& key, const std::string& reply) {
  const int rcode = ResponseCode(reply);
  if (rcode != kRcodeSuccess && rcode != kRcodeNameError) return;
  base::Result<std::uint32_t> ttl = MinTtl(reply);
  // A zero capacity stores nothing, which keeps the eviction loop from emptying the list right
  // after the push.
  if (!ttl || *ttl == 0 || capacity_ == 0) return;
  const auto now = EngineClock::now();
  std::lock_guard lock(mu_);
  // A new reply for the same key replaces the old one and restarts its age.
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(Entry{key, reply, now, now + std::chrono::seconds(*ttl)});
  index_.emplace(key, lru_.begin());
  // With capacity 2, Put a, Put b, Get a, Put c evicts b, since Get moved a to the front.
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

std::size_t AnswerCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace engine::dns
