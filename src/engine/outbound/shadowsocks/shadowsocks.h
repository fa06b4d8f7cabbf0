#pragma once
// The "shadowsocks" outbound: each connection is a stream from the detour outbound (with
// `detour`; the outbound's own server is then unused) or a TCP connection to `server`:
// `server_port`, carrying the Shadowsocks stream of `method` (cipher.h) with the target address
// in its request header. TCP only.
// Thread-safe: Dial may run on many strands at once; Start runs once before any Dial.
#include <memory>
#include <string>
#include <vector>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/option/options.h"
#include "engine/outbound/direct/direct.h"
#include "engine/outbound/shadowsocks/shadowsocks_stream.h"

namespace engine::outbound {

class ShadowsocksOutbound final : public Outbound {
 public:
  // Create errors: the method ("unknown shadowsocks method: X", "shadowsocks method not
  // supported: X") and the key of a 2022 method ("password must be a base64 key of N bytes ...").
  static Result<std::unique_ptr<ShadowsocksOutbound>> Create(
      std::string tag, const option::ShadowsocksOutbound& options, log::Scope log);

  // Errors: the dial's (the detour's, or "dial tcp <server>: ..."), or a destination the header
  // cannot carry. A wrong password shows only when reading: the server never answers, and the
  // stream ends with "shadowsocks: server closed the connection without answering ...".
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;

  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return "shadowsocks"; }
  std::vector<std::string> Dependencies() const override;
  // Resolves the detour, if any ("detour outbound not found: <tag>").
  Result<void> Start(const OutboundLookup& lookup) override;

 private:
  ShadowsocksOutbound(std::string tag, log::Scope log, Destination server, std::string detour,
                      const shadowsocks::Method* method, shadowsocks::Bytes master_key)
      : tag_(std::move(tag)),
        log_(std::move(log)),
        server_(std::move(server)),
        detour_tag_(std::move(detour)),
        method_(method),
        master_key_(std::move(master_key)),
        direct_(tag_) {}

  shadowsocks::StreamParams StreamParams(const Destination& dest) const;

  std::string tag_;
  log::Scope log_;
  Destination server_;
  std::string detour_tag_;  // empty: dial the server over TCP
  Dialer* detour_ = nullptr;  // set by Start; owned by the engine
  const shadowsocks::Method* method_;
  shadowsocks::Bytes master_key_;
  // Shared by every connection: response salts seen lately (2022 replay protection).
  std::shared_ptr<shadowsocks::SaltFilter> salts_ = std::make_shared<shadowsocks::SaltFilter>();
  DirectOutbound direct_;
};

}  // namespace engine::outbound
