#pragma once
// The "trojan" outbound: each connection is a TCP connection to the node (or a stream from the
// detour outbound), TLS when the `tls` block enables it, and the Trojan request naming the
// destination, sent with the first bytes of the connection (see trojan_stream.h). Whatever ALPN
// the server picks, the stream inside TLS is Trojan.
// Thread-safe: Dial may run on many strands at once; Start runs once before any Dial.
#include <memory>
#include <string>
#include <vector>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/option/options.h"
#include "engine/outbound/direct/direct.h"
#include "engine/tls/fingerprint/tls_client.h"

namespace engine::outbound {

class TrojanOutbound final : public Outbound {
 public:
  // Create errors: a `certificate` that does not parse ("parse certificate: ..."), REALITY
  // ("reality is not supported by trojan"), an unknown or TLS 1.2-only fingerprint. A disabled
  // `tls` block means plain TCP. TLS is the engine's own TLS 1.3 client with the `utls`
  // fingerprint's hello (chrome's when `utls` is off or its fingerprint empty); it does not
  // resume sessions, so each connection costs a full handshake.
  static Result<std::unique_ptr<TrojanOutbound>> Create(std::string tag,
                                                        const option::TrojanOutbound& options,
                                                        log::Scope log);

  // Errors: the dial's ("dial tcp <server>: ..." carrying ErrConnectionRefused and the other
  // dial kinds), the TLS handshake's ("tls handshake: ..."), or a destination the request cannot
  // carry ("domain name too long: ..."). A wrong password is not an error here: the server hands
  // the connection to its fallback, whose bytes then arrive as the target's.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;

  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return "trojan"; }
  std::vector<std::string> Dependencies() const override;
  // Resolves the detour, if any ("detour outbound not found: <tag>").
  Result<void> Start(const OutboundLookup& lookup) override;

 private:
  TrojanOutbound(std::string tag, log::Scope log, Destination server, std::string detour,
                 std::string key, std::shared_ptr<const tls::fingerprint::TlsClient> tls)
      : tag_(std::move(tag)),
        log_(std::move(log)),
        server_(std::move(server)),
        detour_tag_(std::move(detour)),
        key_(std::move(key)),
        tls_(std::move(tls)),
        direct_(tag_) {}

  std::string tag_;
  log::Scope log_;
  Destination server_;
  std::string detour_tag_;                                  // empty: dial the server over TCP
  Dialer* detour_ = nullptr;                                // set by Start; owned by the engine
  std::string key_;                                         // hex SHA-224 of the password
  std::shared_ptr<const tls::fingerprint::TlsClient> tls_;  // null: no TLS
  DirectOutbound direct_;
};

}  // namespace engine::outbound
