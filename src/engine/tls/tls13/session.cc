/*
 * Implements ticket age checks and a bounded, mutex-guarded cache of resumption tickets per key.
 * Expired caps any lifetime at seven days, and Take relies on it both to skip tickets and to prune
 * them. Put and Take make every map change under mu_. Put stamps each key with a rising puts_
 * counter, and eviction compares those stamps.
 */
#include "engine/tls/tls13/session.h"

#include <algorithm>

namespace engine::tls13 {

namespace {
// RFC 8446 4.6.1: servers must not give a lifetime above seven days, clients must not use one.
constexpr std::chrono::seconds kMaxLifetime{7 * 24 * 3600};
}  // namespace

bool SessionTicket::Expired(Clock::time_point now) const {
  // Example: a 10s ticket received at t0 is still usable at t0+9999ms and expired at t0+10s; a
  // 30-day lifetime expires once seven days have passed.
  return now - received >= std::min(lifetime, kMaxLifetime);
}

std::uint32_t SessionTicket::ObfuscatedAge(Clock::time_point now) const {
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - received).count();
  // A clock reading before `received` clamps the age to 0. The sum is taken in 64 bits and then
  // truncated, so 1500 ms with age_add 0xfffffff0 gives 1484.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(age, 0)) +
                                    age_add);
}

void SessionCache::Put(const std::string& key, SessionTicket ticket) {
  // Checked before locking, since it reads only the ticket and the two constant limits.
  if (ticket.lifetime.count() <= 0 || per_key_ == 0 || max_keys_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) {
    if (by_key_.size() >= max_keys_) {
      // The victim is the key with the smallest last_put, found by a linear scan that runs only
      // when a new key must be added.
      auto oldest = std::min_element(by_key_.begin(), by_key_.end(), [](const auto& a, const auto& b) {
        return a.second.last_put < b.second.last_put;
      });
      by_key_.erase(oldest);
    }
    it = by_key_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.tickets.size() >= per_key_) e.tickets.pop_front();
  e.tickets.push_back(std::move(ticket));
  e.last_put = ++puts_;
}

std::optional<SessionTicket> SessionCache::Take(const std::string& key,
                                                SessionTicket::Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  std::deque<SessionTicket>& tickets = it->second.tickets;
  std::optional<SessionTicket> out;
  while (!tickets.empty() && !out) {
    // The newest tickets sit at the back, so popping from there tries the newest first; an expired
    // one met on the way is discarded.
    SessionTicket t = std::move(tickets.back());
    tickets.pop_back();
    if (!t.Expired(now)) out.emplace(std::move(t));
  }
  // Older tickets outlive newer ones at most by the time between them; drop what has expired.
  std::erase_if(tickets, [now](const SessionTicket& t) { return t.Expired(now); });
  // Erasing the emptied key frees a slot under max_keys_.
  if (tickets.empty()) by_key_.erase(it);
  return out;
}

std::size_t SessionCache::Count(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second.tickets.size();
}

}  // namespace engine::tls13
