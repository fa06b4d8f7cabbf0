#pragma once
// The "trojan" outbound: the protocol layer on a node chain (node/chain.h): TCP or the detour,
// TLS when the `tls` block enables it, and the Trojan request naming the destination, sent with
// the first bytes of the connection (trojan_stream.h). Whatever ALPN the server picks, the stream
// inside TLS is Trojan.
// Thread-safe: Dial may run on many strands at once; Start runs once before any Dial.
#include <memory>
#include <string>
#include <utility>

#include "engine/outbound/node/chain.h"
#include "engine/outbound/node/outbound_type.h"

namespace engine::outbound {

class TrojanOutbound final : public NodeOutbound {
 public:
  // Create errors: a `certificate` that does not parse ("parse certificate: ..."), REALITY
  // ("reality is not supported by trojan"), a `transport` block, an unknown or TLS 1.2-only
  // fingerprint. A disabled `tls` block means plain TCP. TLS is the engine's own TLS 1.3 client
  // with the `utls` fingerprint's hello (chrome's when `utls` is off or its fingerprint empty);
  // it does not resume sessions, so each connection costs a full handshake.
  static Result<std::unique_ptr<TrojanOutbound>> Create(std::string tag,
                                                        const option::TrojanOutbound& options,
                                                        log::Scope log);

  // Errors: the chain's ("dial tcp <server>: ..." carrying ErrConnectionRefused and the other
  // dial kinds, "tls handshake: ..."), or a destination the request cannot carry ("domain name
  // too long: ..."). A wrong password is not an error here: the server hands the connection to
  // its fallback, whose bytes then arrive as the target's.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;
  // A UDP flow on a connection of its own: the UDP ASSOCIATE request names `dest` and rides
  // with the first datagram (trojan_packet.h). Errors as for Dial.
  net::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(
      const Destination& dest) override;
  bool SupportsUdp() const override { return true; }

 private:
  TrojanOutbound(std::string tag, log::Scope log, std::unique_ptr<NodeChain> chain, std::string key)
      : NodeOutbound(std::move(tag), "trojan", std::move(log), std::move(chain)),
        key_(std::move(key)) {}

  // A fresh chain connection and the request for `command` to `dest`, not yet sent.
  net::awaitable<Result<std::pair<std::unique_ptr<Stream>, std::string>>> Open(
      std::uint8_t command, const Destination& dest);

  std::string key_;  // hex SHA-224 of the password
};

// The "trojan" type: its decoder and factory.
OutboundType TrojanType();

}  // namespace engine::outbound
