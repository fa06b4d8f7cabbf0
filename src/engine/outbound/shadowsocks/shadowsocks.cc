#include "engine/outbound/shadowsocks/shadowsocks.h"

#include "engine/outbound/shadowsocks/shadowsocks_stream.h"
#include "engine/outbound/shadowsocks/socks_address.h"

namespace engine::outbound {
namespace {

Destination ServerDestination(const std::string& server, std::uint16_t port) {
  boost::system::error_code ec;
  const net::ip::address ip = net::ip::make_address(server, ec);
  if (!ec) return Destination::Address(ip, port);
  return Destination::Name(server, port);
}

}  // namespace

Result<std::unique_ptr<ShadowsocksOutbound>> ShadowsocksOutbound::Create(
    std::string tag, const option::ShadowsocksOutbound& options, log::Scope log) {
  Result<const shadowsocks::Method*> method = shadowsocks::LookupMethod(options.method);
  if (!method) return method.error();
  Result<shadowsocks::Bytes> key = shadowsocks::MasterKey(**method, options.password);
  if (!key) return key.error();
  return std::unique_ptr<ShadowsocksOutbound>(new ShadowsocksOutbound(
      std::move(tag), std::move(log), ServerDestination(options.server, options.server_port),
      options.detour, *method, std::move(*key)));
}

std::vector<std::string> ShadowsocksOutbound::Dependencies() const {
  if (detour_tag_.empty()) return {};
  return {detour_tag_};
}

Result<void> ShadowsocksOutbound::Start(const OutboundLookup& lookup) {
  if (detour_tag_.empty()) return {};
  Outbound* detour = lookup(detour_tag_);
  if (detour == nullptr) return Error::Msg("detour outbound not found: " + detour_tag_);
  detour_ = detour;
  return {};
}

shadowsocks::StreamParams ShadowsocksOutbound::StreamParams(const Destination& dest) const {
  shadowsocks::StreamParams params;
  params.method = method_;
  params.master_key = master_key_;
  params.dest = dest;
  params.salts = salts_;
  return params;
}

net::awaitable<Result<std::unique_ptr<Stream>>> ShadowsocksOutbound::Dial(
    const Destination& dest) {
  // Checked before anything is dialled, so a destination the header cannot carry costs nothing.
  std::string address;
  if (Result<void> r = AppendSocksAddress(dest, address); !r) co_return r.error();
  if (!detour_tag_.empty() && detour_ == nullptr) {
    co_return Error::Msg("detour outbound not started: " + detour_tag_);
  }
  Dialer& dialer = detour_ != nullptr ? *detour_ : static_cast<Dialer&>(direct_);
  Result<std::unique_ptr<Stream>> s = co_await dialer.Dial(server_);
  if (!s) co_return s.error();
  Result<std::unique_ptr<shadowsocks::ShadowsocksStream>> ss =
      shadowsocks::ShadowsocksStream::Create(std::move(*s), StreamParams(dest));
  if (!ss) co_return ss.error();
  if (log_.Enabled(log::Level::kDebug)) log_.Debug("connected to " + dest.ToString());
  co_return std::unique_ptr<Stream>(std::move(*ss));
}

}  // namespace engine::outbound
