#pragma once
// The "direct" outbound: connects to the destination from this machine. A name is looked up as
// the system's resolver would (LookupHost: hosts file, then DNS, without blocking a thread) and
// its addresses are tried in turn; an address is dialled as it is, without any lookup. The whole
// dial (lookup and every attempt) runs under one deadline.
// Thread-safe: Dial may run on many strands at once.
#include <chrono>
#include <string>

#include "engine/core/dialer.h"
#include "engine/core/resolver.h"

namespace engine::outbound {

inline constexpr std::chrono::seconds kDefaultConnectTimeout{5};

class DirectOutbound final : public Outbound {
 public:
  explicit DirectOutbound(std::string tag,
                          std::chrono::steady_clock::duration timeout = kDefaultConnectTimeout,
                          ResolverOptions resolver = {})
      : tag_(std::move(tag)), timeout_(timeout), resolver_(std::move(resolver)) {}

  // Errors: "dial tcp <dest>: ..." carrying ErrConnectionRefused, ErrHostUnreachable,
  // ErrNetworkUnreachable or ErrTimeout where the cause is one of those.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;

  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return "direct"; }
  void SetResolver(const ResolverOptions& resolver) override { resolver_ = resolver; }

 private:
  std::string tag_;
  std::chrono::steady_clock::duration timeout_;
  ResolverOptions resolver_;
};

}  // namespace engine::outbound
