#include "engine/outbound/vless/vless.h"

#include <variant>

#include "engine/outbound/vless/vless_stream.h"

namespace engine::outbound {
namespace {

Destination ServerDestination(const std::string& server, std::uint16_t port) {
  boost::system::error_code ec;
  const net::ip::address ip = net::ip::make_address(server, ec);
  if (!ec) return Destination::Address(ip, port);
  return Destination::Name(server, port);
}

// Phrased like the engine's note for outbound types without a runtime.
Result<void> CheckTransport(const option::TransportOptions& transport) {
  if (std::holds_alternative<option::WsTransport>(transport)) {
    return Error::Msg("transport ws is not available in this build yet");
  }
  if (std::holds_alternative<option::GrpcTransport>(transport)) {
    return Error::Msg("transport grpc is not available in this build yet");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<VlessOutbound>> VlessOutbound::Create(std::string tag,
                                                             const option::VlessOutbound& options,
                                                             log::Scope log) {
  Result<VlessUserId> id = ParseVlessUserId(options.uuid);
  if (!id) return id.error();
  Result<VlessFlow> flow = ParseVlessFlow(options.flow);
  if (!flow) return flow.error();
  if (Result<void> t = CheckTransport(options.transport); !t) return t.error();
  const option::TlsOptions& tls = options.tls;
  if (*flow == VlessFlow::kVision && !tls.enabled) {
    return Error::Msg("vless: flow " + options.flow + " requires TLS");
  }
  std::unique_ptr<VlessOutbound> out(
      new VlessOutbound(std::move(tag), std::move(log),
                        ServerDestination(options.server, options.server_port), options.detour));
  out->id_ = *id;
  out->flow_ = *flow;
  if (!tls.enabled) return out;
  const std::string server_name = tls.server_name.empty() ? options.server : tls.server_name;
  if (tls.reality.enabled) {
    if (!tls.utls.enabled) return Error::Msg("reality requires utls to be enabled");
    Result<std::shared_ptr<const tls::reality::RealityClient>> reality =
        tls::reality::RealityClient::Create({.server_name = server_name,
                                             .fingerprint = tls.utls.fingerprint,
                                             .public_key = tls.reality.public_key,
                                             .short_id = tls.reality.short_id,
                                             .alpn = tls.alpn});
    if (!reality) return reality.error();
    out->reality_ = std::move(*reality);
    return out;
  }
  // Our only TLS client is the fingerprinted one: with `utls` disabled the hello is chrome's,
  // the default profile, rather than a library's own.
  Result<std::shared_ptr<const tls::fingerprint::TlsClient>> client =
      tls::fingerprint::TlsClient::Create(
          {.server_name = server_name,
           .alpn = tls.alpn,
           .certificate_pem = tls.certificate,
           .fingerprint = tls.utls.enabled ? tls.utls.fingerprint : std::string()});
  if (!client) return client.error();
  out->tls_ = std::move(*client);
  return out;
}

std::vector<std::string> VlessOutbound::Dependencies() const {
  if (detour_tag_.empty()) return {};
  return {detour_tag_};
}

Result<void> VlessOutbound::Start(const OutboundLookup& lookup) {
  if (detour_tag_.empty()) return {};
  Outbound* detour = lookup(detour_tag_);
  if (detour == nullptr) return Error::Msg("detour outbound not found: " + detour_tag_);
  detour_ = detour;
  return {};
}

net::awaitable<Result<std::unique_ptr<Stream>>> VlessOutbound::Dial(const Destination& dest) {
  // Checked before anything is dialled, so a destination VLESS cannot carry costs nothing.
  Result<std::string> request = EncodeVlessRequest(id_, flow_, kVlessCommandTcp, dest);
  if (!request) co_return request.error();
  if (!detour_tag_.empty() && detour_ == nullptr) {
    co_return Error::Msg("detour outbound not started: " + detour_tag_);
  }
  Dialer& dialer = detour_ != nullptr ? *detour_ : static_cast<Dialer&>(direct_);
  Result<std::unique_ptr<Stream>> s = co_await dialer.Dial(server_);
  if (!s) co_return s.error();
  if (reality_) {
    Result<std::unique_ptr<tls13::Tls13Stream>> r = co_await reality_->Handshake(std::move(*s));
    if (!r) co_return r.error();
    s = std::unique_ptr<Stream>(std::move(*r));
  } else if (tls_) {
    s = co_await tls_->Handshake(std::move(*s));
    if (!s) co_return s.error();
  }
  VlessStreamOptions options;
  options.id = id_;
  options.flow = flow_;
  options.request = std::move(*request);
  Result<std::unique_ptr<VlessStream>> vless =
      VlessStream::Create(std::move(*s), std::move(options));
  if (!vless) co_return vless.error();
  if (log_.Enabled(log::Level::kDebug)) log_.Debug("connected to " + dest.ToString());
  co_return std::unique_ptr<Stream>(std::move(*vless));
}

}  // namespace engine::outbound
