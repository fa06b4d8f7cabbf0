/*
 * Create rejects an empty member list. Start resolves the member tags into outbound pointers and
 * picks the initial index. Dial and ListenPacket forward to the current member and, when a
 * ConnectionSet exists, wrap the result so that Select can close it later. Select swaps the index
 * under mu_, then logs, reports the change and closes the tracked connections outside the lock.
 * members_ is written once by Start; chosen_ is the only state shared under mu_.
 */
#include "engine/group/selector.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace engine::group {

Result<std::unique_ptr<Selector>> Selector::Create(std::string tag,
                                                   const option::SelectorOutbound& options,
                                                   log::Scope log) {
  if (options.outbounds.empty()) return Error::Msg("missing tags");
  return std::unique_ptr<Selector>(new Selector(std::move(tag), options, std::move(log)));
}

Selector::Selector(std::string tag, const option::SelectorOutbound& options, log::Scope log)
    : tag_(std::move(tag)),
      tags_(options.outbounds),
      default_tag_(options.default_tag),
      log_(std::move(log)) {
  // Without this set, Dial and ListenPacket return the member's connections untracked and Select
  // closes nothing.
  if (options.interrupt_exist_connections) connections_ = std::make_shared<ConnectionSet>();
}

Result<void> Selector::Start(const OutboundLookup& lookup) {
  std::vector<Outbound*> members;
  for (const std::string& t : tags_) {
    Outbound* member = lookup(t);
    if (member == nullptr) return Error::Msg("outbound not found: " + t);
    members.push_back(member);
  }
  // Precedence is stored choice, then default, then index 0. For example, with tags {node-0,
  // node-1}, default node-1 and stored node-9, chosen becomes 1 and the stored tag leaves it
  // there.
  std::size_t chosen = 0;
  if (!default_tag_.empty()) {
    auto it = std::find(tags_.begin(), tags_.end(), default_tag_);
    if (it == tags_.end()) return Error::Msg("default outbound not found: " + default_tag_);
    chosen = static_cast<std::size_t>(it - tags_.begin());
  }
  if (auto it = std::find(tags_.begin(), tags_.end(), stored_tag_);
      !stored_tag_.empty() && it != tags_.end()) {
    chosen = static_cast<std::size_t>(it - tags_.begin());
  }
  // members_ is only filled once every lookup has succeeded, so after a failed Start it stays
  // empty and Current returns null.
  members_ = std::move(members);
  std::lock_guard lock(mu_);
  chosen_ = chosen;
  return {};
}

Outbound* Selector::Current() const {
  std::lock_guard lock(mu_);
  // This bounds check is what makes Current null before Start, when members_ is still empty.
  return chosen_ < members_.size() ? members_[chosen_] : nullptr;
}

net::awaitable<Result<std::unique_ptr<Stream>>> Selector::Dial(const Destination& dest) {
  Outbound* member = Current();
  if (member == nullptr) co_return Error::Msg("outbound/selector[" + tag_ + "] is not started");
  Result<std::unique_ptr<Stream>> stream = co_await member->Dial(dest);
  if (!stream || !connections_) co_return stream;
  // The coroutine's executor is where the stream's I/O runs, so CloseAll posts its close there.
  co_return connections_->Track(std::move(*stream), co_await net::this_coro::executor);
}

net::awaitable<Result<std::unique_ptr<PacketConn>>> Selector::ListenPacket(
    const Destination& dest) {
  Outbound* member = Current();
  if (member == nullptr) co_return Error::Msg("outbound/selector[" + tag_ + "] is not started");
  if (!member->SupportsUdp()) {
    co_return Error(ErrNetworkNotSupported,
                    "UDP is not supported by outbound: " + std::string(member->tag()));
  }
  Result<std::unique_ptr<PacketConn>> conn = co_await member->ListenPacket(dest);
  if (!conn || !connections_) co_return conn;
  co_return connections_->Track(std::move(*conn), co_await net::this_coro::executor);
}

bool Selector::SupportsUdp() const {
  const Outbound* member = Current();
  return member != nullptr && member->SupportsUdp();
}

std::string Selector::Now() const {
  std::lock_guard lock(mu_);
  // Now reads tags_, not members_, so before Start it reports tag 0; Create guarantees tags_ is
  // non-empty.
  return tags_[chosen_];
}

Result<void> Selector::Select(std::string_view tag) {
  auto it = std::find(tags_.begin(), tags_.end(), tag);
  if (it == tags_.end()) return Error::Msg("outbound not found: " + std::string(tag));
  const auto index = static_cast<std::size_t>(it - tags_.begin());
  {
    std::lock_guard lock(mu_);
    // Re-selecting the current member returns here without logging, reporting or closing anything.
    if (chosen_ == index) return {};
    chosen_ = index;
  }
  // The callback and CloseAll run after mu_ is released, so a callback that calls Now does not
  // block on the non-recursive mutex.
  log_.Info("selected " + *it);
  if (on_select_) on_select_(*it);
  // Every tracked connection is closed, whichever member carried it.
  if (connections_) connections_->CloseAll();
  return {};
}

}  // namespace engine::group
