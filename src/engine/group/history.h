#pragma once
// The URL-test results of every member, by member tag, shared by all URL-test groups of one
// engine: a member listed by two groups is measured once per interval, and each group sees the
// other's results. Results live in memory only.
// Thread-safe.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/clock.h"

namespace engine::group {

struct ProbeResult {
  EngineClock::time_point time;       // when the measurement finished
  std::chrono::milliseconds delay{};  // from the start of the dial to the response head
};

class HistoryStore {
 public:
  std::optional<ProbeResult> Load(std::string_view tag) const;
  void Store(const std::string& tag, ProbeResult result);
  // A failed measurement forgets the member's result: it then takes no part in choosing.
  void Delete(std::string_view tag);

 private:
  mutable std::mutex mu_;
  std::map<std::string, ProbeResult, std::less<>> results_;  // guarded by mu_
};

}  // namespace engine::group
