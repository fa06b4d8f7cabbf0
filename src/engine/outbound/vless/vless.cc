#include "engine/outbound/vless/vless.h"

#include <variant>

#include "engine/outbound/vless/vless_packet.h"
#include "engine/outbound/vless/vless_stream.h"

namespace engine::outbound {

Result<std::unique_ptr<VlessOutbound>> VlessOutbound::Create(std::string tag,
                                                             const option::VlessOutbound& options,
                                                             log::Scope log) {
  Result<VlessUserId> id = ParseVlessUserId(options.uuid);
  if (!id) return id.error();
  Result<VlessFlow> flow = ParseVlessFlow(options.flow);
  if (!flow) return flow.error();
  if (*flow == VlessFlow::kVision) {
    if (!options.tls.enabled) return Error::Msg("vless: flow " + options.flow + " requires TLS");
    // Vision goes direct on the socket under TLS, which a transport between them hides.
    if (!std::holds_alternative<std::monostate>(options.transport)) {
      return Error::Msg("vless: flow " + options.flow + " cannot run over a transport");
    }
  }
  Result<std::unique_ptr<NodeChain>> chain =
      NodeChain::Create(tag,
                        {.type = "vless",
                         .server = options.server,
                         .server_port = options.server_port,
                         .detour = options.detour,
                         .tls = options.tls,
                         .transport = options.transport,
                         .policy = {.allow_transport = true}},
                        log);
  if (!chain) return chain.error();
  return std::unique_ptr<VlessOutbound>(new VlessOutbound(std::move(tag), std::move(log),
                                                          std::move(*chain), *id, *flow,
                                                          options.flow == kFlowVisionUdp443));
}

std::string VlessOutbound::RefusalContext(const Destination& dest) {
  const std::string& transport = chain().transport_name();
  return "open connection to " + dest.ToString() + " over " +
         (transport.empty() ? std::string("tcp") : transport);
}

net::awaitable<Result<std::unique_ptr<VlessStream>>> VlessOutbound::Open(std::uint8_t command,
                                                                         const Destination& dest) {
  // Checked before anything is dialled, so a destination VLESS cannot carry costs nothing.
  Result<std::string> request = EncodeVlessRequest(id_, flow_, command, dest);
  if (!request) co_return request.error();
  Result<NodeConnection> c = co_await chain().Open();
  if (!c) co_return c.error();
  VlessStreamOptions options;
  options.id = id_;
  options.flow = flow_;
  options.request = std::move(*request);
  // The server's refusal (a wrong user id, above all) shows only here, after the dial has
  // succeeded; it is reported with the transport, which tells where to look.
  options.on_refused = [log = log(), what = RefusalContext(dest)](const Error& e) {
    log.Error(what + ": " + e.message());
  };
  Result<std::unique_ptr<VlessStream>> vless =
      VlessStream::Create(std::move(c->stream), c->tls13, std::move(options));
  if (vless && log().Enabled(log::Level::kDebug)) {
    log().Debug((command == kVlessCommandTcp ? "connected to " : "udp flow to ") + dest.ToString());
  }
  co_return vless;
}

net::awaitable<Result<std::unique_ptr<Stream>>> VlessOutbound::Dial(const Destination& dest) {
  Result<std::unique_ptr<VlessStream>> vless = co_await Open(kVlessCommandTcp, dest);
  if (!vless) co_return vless.error();
  co_return std::unique_ptr<Stream>(std::move(*vless));
}

net::awaitable<Result<std::unique_ptr<PacketConn>>> VlessOutbound::ListenPacket(
    const Destination& dest) {
  if (flow_ == VlessFlow::kNone) {
    Result<std::unique_ptr<VlessStream>> vless = co_await Open(kVlessCommandUdp, dest);
    if (!vless) co_return vless.error();
    co_return std::unique_ptr<PacketConn>(
        std::make_unique<VlessPacketConn>(std::move(*vless), dest));
  }
  // Vision carries UDP only inside XUDP, and keeps QUIC off port 443 unless the flow allows it:
  // browsers then fall back to TCP and TLS, which vision carries directly.
  if (dest.port == 443 && !udp443_) {
    Error refused(ErrNetworkNotSupported,
                  "vless: UDP to port 443 is refused with flow xtls-rprx-vision");
    log().Error(refused.message());
    co_return refused;
  }
  Result<std::unique_ptr<VlessStream>> vless = co_await Open(kVlessCommandMux, dest);
  if (!vless) co_return vless.error();
  co_return std::unique_ptr<PacketConn>(std::make_unique<XudpPacketConn>(std::move(*vless)));
}

OutboundType VlessType() {
  return {"vless", option::DecodeVless, CreateOutbound<VlessOutbound, option::VlessOutbound>};
}

}  // namespace engine::outbound
