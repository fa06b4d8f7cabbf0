#include "engine/outbound/trojan/trojan.h"

#include "engine/outbound/trojan/request.h"
#include "engine/outbound/trojan/trojan_stream.h"

namespace engine::outbound {
namespace {

Destination ServerDestination(const std::string& server, std::uint16_t port) {
  boost::system::error_code ec;
  const net::ip::address ip = net::ip::make_address(server, ec);
  if (!ec) return Destination::Address(ip, port);
  return Destination::Name(server, port);
}

}  // namespace

Result<std::unique_ptr<TrojanOutbound>> TrojanOutbound::Create(
    std::string tag, const option::TrojanOutbound& options, log::Scope log) {
  std::shared_ptr<const tls::fingerprint::TlsClient> client;
  if (options.tls.enabled) {
    if (options.tls.reality.enabled) return Error::Msg("reality is not supported by trojan");
    // Every node connection shows a browser's hello: the `utls` fingerprint, or chrome's (the
    // default profile) when `utls` is off, since the engine's TLS client has no hello of its own.
    Result<std::shared_ptr<const tls::fingerprint::TlsClient>> made =
        tls::fingerprint::TlsClient::Create(
            {.server_name =
                 options.tls.server_name.empty() ? options.server : options.tls.server_name,
             .alpn = options.tls.alpn,
             .certificate_pem = options.tls.certificate,
             .fingerprint = options.tls.utls.enabled ? options.tls.utls.fingerprint : ""});
    if (!made) return made.error();
    client = std::move(*made);
  }
  return std::unique_ptr<TrojanOutbound>(new TrojanOutbound(
      std::move(tag), std::move(log), ServerDestination(options.server, options.server_port),
      options.detour, TrojanKey(options.password), std::move(client)));
}

std::vector<std::string> TrojanOutbound::Dependencies() const {
  if (detour_tag_.empty()) return {};
  return {detour_tag_};
}

Result<void> TrojanOutbound::Start(const OutboundLookup& lookup) {
  if (detour_tag_.empty()) return {};
  Outbound* detour = lookup(detour_tag_);
  if (detour == nullptr) return Error::Msg("detour outbound not found: " + detour_tag_);
  detour_ = detour;
  return {};
}

net::awaitable<Result<std::unique_ptr<Stream>>> TrojanOutbound::Dial(const Destination& dest) {
  // Checked before anything is dialled, so a destination the request cannot carry costs nothing.
  Result<std::string> request = EncodeTrojanRequest(key_, kTrojanConnect, dest);
  if (!request) co_return request.error();
  if (!detour_tag_.empty() && detour_ == nullptr) {
    co_return Error::Msg("detour outbound not started: " + detour_tag_);
  }
  Dialer& dialer = detour_ != nullptr ? *detour_ : static_cast<Dialer&>(direct_);
  Result<std::unique_ptr<Stream>> s = co_await dialer.Dial(server_);
  if (!s) co_return s.error();
  if (tls_) {
    s = co_await tls_->Handshake(std::move(*s));
    if (!s) co_return s.error();
  }
  if (log_.Enabled(log::Level::kDebug)) log_.Debug("connected to " + dest.ToString());
  co_return std::unique_ptr<Stream>(
      std::make_unique<TrojanStream>(std::move(*s), std::move(*request)));
}

}  // namespace engine::outbound
