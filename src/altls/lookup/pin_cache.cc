#include "altls/lookup/pin_cache.h"

#include <mutex>

namespace altls {

std::optional<PinSet> pinCache::get(const std::string& key, Clock::time_point now) const {
  std::shared_lock lock(mu_);
  const auto it = cache_.find(key);
  if (it == cache_.end() || !(it->second.expires > now)) return std::nullopt;
  return it->second.pins;
}

void pinCache::put(const std::string& key, const PinSet& pins, Clock::time_point now) {
  Clock::duration lifetime = kMaxPinLifetime;
  if (pins.Empty()) {
    lifetime = kEmptyPinLifetime;
  } else if (pins.ttl > std::chrono::nanoseconds::zero() && pins.ttl <= kMaxPinLifetime) {
    lifetime = std::chrono::duration_cast<Clock::duration>(pins.ttl);
  }
  std::unique_lock lock(mu_);
  if (cache_.find(key) == cache_.end()) {
    order_.push_back(key);
    while (order_.size() > kPinCacheNames) {
      cache_.erase(order_.front());
      order_.pop_front();
    }
  }
  cache_[key] = cachedPins{pins, now + lifetime};
}

std::size_t pinCache::size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

}  // namespace altls
