/*
 * Keeps the latest probe result per member tag in a mutex-guarded map; its transparent comparator
 * lets Load and Delete look up string_view keys without building a std::string.
 */
#include "engine/group/history.h"

namespace engine::group {

std::optional<ProbeResult> HistoryStore::Load(std::string_view tag) const {
  std::lock_guard lock(mu_);
  auto it = results_.find(tag);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

void HistoryStore::Store(const std::string& tag, ProbeResult result) {
  std::lock_guard lock(mu_);
  results_.insert_or_assign(tag, result);
}

void HistoryStore::Delete(std::string_view tag) {
  std::lock_guard lock(mu_);
  auto it = results_.find(tag);
  if (it != results_.end()) results_.erase(it);
}

}  // namespace engine::group
