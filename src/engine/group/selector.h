#pragma once
// The "selector" group: every connection goes to the member chosen by hand. The choice starts at
// `default` (the first member when empty) and changes only through Select, which front-ends
// call; the command-line program never does. A member may itself be a group, which then decides
// further.
// Thread-safe: Dial may run on many strands at once, and Now and Select on any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/group/connection_set.h"
#include "engine/option/options.h"

namespace engine::group {

class Selector final : public OutboundGroup {
 public:
  // Create phase: "missing tags" when `outbounds` is empty.
  static Result<std::unique_ptr<Selector>> Create(std::string tag,
                                                  const option::SelectorOutbound& options,
                                                  log::Scope log);

  // Dials through the current member and returns its stream unchanged, or, with
  // `interrupt_exist_connections`, a stream that Select closes when the choice changes.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;
  // Opens the flow through the current member (tracked like Dial's streams); fails with
  // ErrNetworkNotSupported, "UDP is not supported by outbound: <member>", when it carries none.
  net::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(
      const Destination& dest) override;
  // As the current member.
  bool SupportsUdp() const override;
  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return "selector"; }
  std::vector<std::string> Dependencies() const override { return tags_; }
  // Errors: "outbound not found: X" for a member the engine lacks; "default outbound not found:
  // X" when `default` is not a member.
  Result<void> Start(const OutboundLookup& lookup) override;

  std::string Now() const override;
  std::vector<std::string> All() const override { return tags_; }

  // Makes `tag` the current member. With `interrupt_exist_connections` set, a change closes the
  // streams handed out so far. Error: "outbound not found: X" when `tag` is not a member.
  Result<void> Select(std::string_view tag);

  // A choice kept from an earlier run (the cache file): at Start it takes precedence over
  // `default` when it names a member, and is ignored otherwise. REQUIRES: before Start.
  void SetStoredChoice(std::string tag) { stored_tag_ = std::move(tag); }
  // Told the new member's tag after each change Select makes (never for the choice at start).
  // Runs on Select's caller's thread. REQUIRES: before Start.
  void SetOnSelect(std::function<void(const std::string&)> on_select) {
    on_select_ = std::move(on_select);
  }

 private:
  Selector(std::string tag, const option::SelectorOutbound& options, log::Scope log);
  // The current member; null before Start.
  Outbound* Current() const;

  std::string tag_;
  std::vector<std::string> tags_;
  std::string default_tag_;
  std::string stored_tag_;
  std::function<void(const std::string&)> on_select_;
  log::Scope log_;
  std::vector<Outbound*> members_;  // parallel to tags_; set by Start, then read-only
  // Null unless interrupt_exist_connections.
  std::shared_ptr<ConnectionSet> connections_;

  mutable std::mutex mu_;
  std::size_t chosen_ = 0;  // guarded by mu_: index into tags_
};

}  // namespace engine::group
