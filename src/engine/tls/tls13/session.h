#pragma once
// TLS 1.3 session resumption on the client side: a ticket the server gave (NewSessionTicket) with
// the PSK behind it, and a cache of them keyed by whatever identifies the server to the caller.
// As browsers do, a ticket is used for one handshake only (it is taken out of the cache when
// offered) and never after its lifetime (at most seven days, RFC 8446 4.6.1).
// SessionCache is thread-safe; SessionTicket is a value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/tls/tls13/secret_bytes.h"

namespace engine::tls13 {

struct SessionTicket {
  using Clock = std::chrono::steady_clock;

  std::uint16_t cipher_suite = 0;  // of the handshake that issued it: the PSK's hash
  SecretBytes psk;
  std::vector<std::uint8_t> ticket;  // the PSK identity, opaque to the client
  std::uint32_t age_add = 0;
  std::chrono::seconds lifetime{0};
  Clock::time_point received;

  // Past its lifetime at `now` (a ticket is usable while its age is below the lifetime).
  bool Expired(Clock::time_point now) const;
  // The obfuscated_ticket_age to send at `now`: the age in milliseconds plus age_add, mod 2^32.
  std::uint32_t ObfuscatedAge(Clock::time_point now) const;
};

class SessionCache {
 public:
  // Keeps at most `per_key` tickets for each of at most `max_keys` keys; beyond that, the oldest
  // ticket of a key, and the key least recently given a ticket, make room.
  explicit SessionCache(std::size_t max_keys = 64, std::size_t per_key = 4)
      : max_keys_(max_keys), per_key_(per_key) {}

  // Stores `ticket` for `key`; a ticket without lifetime is dropped.
  void Put(const std::string& key, SessionTicket ticket);
  // Removes and returns the newest unexpired ticket for `key`; expired ones are dropped on the way.
  std::optional<SessionTicket> Take(const std::string& key,
                                    SessionTicket::Clock::time_point now = SessionTicket::Clock::now());
  // Tickets held for `key`, expired ones included.
  std::size_t Count(const std::string& key) const;

 private:
  struct Entry {
    std::deque<SessionTicket> tickets;  // oldest first
    std::uint64_t last_put = 0;
  };

  const std::size_t max_keys_;
  const std::size_t per_key_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> by_key_;  // guarded by mu_
  std::uint64_t puts_ = 0;               // guarded by mu_
};

}  // namespace engine::tls13
