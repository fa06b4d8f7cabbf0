#include "engine/outbound/shadowsocks/shadowsocks.h"

#include "engine/core/socks_address.h"

namespace engine::outbound {

Result<std::unique_ptr<ShadowsocksOutbound>> ShadowsocksOutbound::Create(
    std::string tag, const option::ShadowsocksOutbound& options, log::Scope log) {
  Result<const shadowsocks::Method*> method = shadowsocks::LookupMethod(options.method);
  if (!method) return method.error();
  Result<shadowsocks::Bytes> key = shadowsocks::MasterKey(**method, options.password);
  if (!key) return key.error();
  NodeChainOptions chain_options;
  chain_options.type = "shadowsocks";
  chain_options.server = options.server;
  chain_options.server_port = options.server_port;
  chain_options.detour = options.detour;
  Result<std::unique_ptr<NodeChain>> chain = NodeChain::Create(tag, chain_options, log);
  if (!chain) return chain.error();
  return std::unique_ptr<ShadowsocksOutbound>(new ShadowsocksOutbound(
      std::move(tag), std::move(log), std::move(*chain), *method, std::move(*key)));
}

shadowsocks::StreamParams ShadowsocksOutbound::StreamParams(const Destination& dest) const {
  shadowsocks::StreamParams params;
  params.method = method_;
  params.master_key = master_key_;
  params.dest = dest;
  params.salts = salts_;
  params.log = log();
  return params;
}

net::awaitable<Result<std::unique_ptr<Stream>>> ShadowsocksOutbound::Dial(
    const Destination& dest) {
  // Checked before anything is dialled, so a destination the header cannot carry costs nothing.
  std::string address;
  if (Result<void> r = AppendSocksAddress(dest, address); !r) co_return r.error();
  Result<NodeConnection> c = co_await chain().Open();
  if (!c) co_return c.error();
  Result<std::unique_ptr<shadowsocks::ShadowsocksStream>> ss =
      shadowsocks::ShadowsocksStream::Create(std::move(c->stream), StreamParams(dest));
  if (!ss) co_return ss.error();
  if (log().Enabled(log::Level::kDebug)) log().Debug("connected to " + dest.ToString());
  co_return std::unique_ptr<Stream>(std::move(*ss));
}

OutboundType ShadowsocksType() {
  return {"shadowsocks", option::DecodeShadowsocks,
          CreateOutbound<ShadowsocksOutbound, option::ShadowsocksOutbound>};
}

}  // namespace engine::outbound
