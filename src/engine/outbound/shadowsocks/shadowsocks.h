#pragma once
// The "shadowsocks" outbound: the protocol layer on a node chain without TLS (node/chain.h): each
// connection is a stream from the detour outbound (with `detour`; the outbound's own server is
// then unused) or a TCP connection to `server`:`server_port`, carrying the Shadowsocks stream of
// `method` (cipher.h) with the target address in its request header. UDP goes to
// `server`:`server_port` in sealed datagrams (packet.h) for the classic methods without a detour;
// a detour carries only streams, and the 2022 methods' UDP is not built.
// Thread-safe: Dial may run on many strands at once; Start runs once before any Dial.
#include <memory>
#include <string>

#include "engine/outbound/direct/direct.h"
#include "engine/outbound/node/chain.h"
#include "engine/outbound/node/outbound_type.h"
#include "engine/outbound/shadowsocks/shadowsocks_stream.h"

namespace engine::outbound {

class ShadowsocksOutbound final : public NodeOutbound {
 public:
  // Create errors: the method ("unknown shadowsocks method: X", "shadowsocks method not
  // supported: X") and the key of a 2022 method ("password must be a base64 key of N bytes ...").
  static Result<std::unique_ptr<ShadowsocksOutbound>> Create(
      std::string tag, const option::ShadowsocksOutbound& options, log::Scope log);

  // Errors: the chain's (the detour's, or "dial tcp <server>: ..."), or a destination the header
  // cannot carry. A wrong password shows only when reading: the server never answers, and the
  // stream ends with "shadowsocks: server closed the connection without answering ...".
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;
  // A UDP socket of its own per flow, to the server. Errors: "shadowsocks: UDP is not supported
  // over a detour" / "... with method X" (ErrNetworkNotSupported), the server's lookup.
  net::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(
      const Destination& dest) override;
  bool SupportsUdp() const override;

 private:
  ShadowsocksOutbound(std::string tag, log::Scope log, std::unique_ptr<NodeChain> chain,
                      const shadowsocks::Method* method, shadowsocks::Bytes master_key, bool detour)
      : NodeOutbound(tag, "shadowsocks", std::move(log), std::move(chain)),
        method_(method),
        master_key_(std::move(master_key)),
        detour_(detour),
        udp_(std::move(tag)) {}

  shadowsocks::StreamParams StreamParams(const Destination& dest) const;

  const shadowsocks::Method* method_;
  shadowsocks::Bytes master_key_;
  bool detour_;
  DirectOutbound udp_;  // opens the UDP sockets to the server
  // Shared by every connection: response salts seen lately (2022 replay protection).
  std::shared_ptr<shadowsocks::SaltFilter> salts_ = std::make_shared<shadowsocks::SaltFilter>();
};

// The "shadowsocks" type: its decoder and factory.
OutboundType ShadowsocksType();

}  // namespace engine::outbound
