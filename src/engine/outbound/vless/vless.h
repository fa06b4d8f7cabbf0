#pragma once
// The "vless" outbound: the protocol layer on a node chain (node/chain.h): TCP or the detour,
// then REALITY when `tls.reality` is enabled, else TLS with a browser's hello when `tls` is
// enabled, else nothing; then the `transport` (ws, grpc) if any; then VLESS with the node's flow
// (vless_stream.h).
// Thread-safe: Dial may run on many strands at once; Start runs once before any Dial.
#include <memory>
#include <string>

#include "engine/outbound/node/chain.h"
#include "engine/outbound/node/outbound_type.h"
#include "engine/outbound/vless/request.h"
#include "engine/outbound/vless/vless_stream.h"

namespace engine::outbound {

class VlessOutbound final : public NodeOutbound {
 public:
  // Create errors: the uuid (ErrBadUserId), the flow (ErrBadFlow), vision without TLS or over a
  // transport, REALITY without `utls` enabled, REALITY's key and short id, the fingerprint, a
  // `certificate` that does not parse, and the transport's own.
  static Result<std::unique_ptr<VlessOutbound>> Create(std::string tag,
                                                       const option::VlessOutbound& options,
                                                       log::Scope log);

  // Errors: the chain's ("dial tcp <server>: ..." with the dial kinds, the TLS or REALITY
  // handshake's with tls::reality::ErrRealityNotGenuine when the node answers as a real site, the
  // transport's), a destination VLESS cannot carry (ErrBadDestination). A wrong user id shows on
  // the stream's first read (ErrVlessNoResponse), not here: the server answers nothing until then.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;
  // A UDP flow on a connection of its own, over the same chain as Dial: without a flow, command
  // UDP to `dest` alone (vless_packet.h); with vision, XUDP inside a mux request, any destination
  // per datagram. With plain vision, UDP to port 443 is refused ("vless: UDP to port 443 is
  // refused with flow xtls-rprx-vision", ErrNetworkNotSupported); xtls-rprx-vision-udp443 allows
  // it.
  net::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(
      const Destination& dest) override;
  bool SupportsUdp() const override { return true; }

 private:
  VlessOutbound(std::string tag, log::Scope log, std::unique_ptr<NodeChain> chain, VlessUserId id,
                VlessFlow flow, bool udp443)
      : NodeOutbound(std::move(tag), "vless", std::move(log), std::move(chain)),
        id_(id),
        flow_(flow),
        udp443_(udp443) {}

  // A VLESS connection with `command` to `dest` over a fresh chain connection.
  net::awaitable<Result<std::unique_ptr<VlessStream>>> Open(std::uint8_t command,
                                                            const Destination& dest);
  // "open connection to <dest> over <transport>", for the refusal log line.
  std::string RefusalContext(const Destination& dest);

  VlessUserId id_{};
  VlessFlow flow_ = VlessFlow::kNone;
  bool udp443_ = false;  // the flow is kFlowVisionUdp443
};

// The "vless" type: its decoder and factory.
OutboundType VlessType();

}  // namespace engine::outbound
