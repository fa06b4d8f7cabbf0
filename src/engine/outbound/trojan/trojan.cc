/*
 * Ties the Trojan protocol to a node chain: Create builds the chain (TCP or detour, optional TLS,
 * no transport, REALITY refused) and hashes the password once into key_. Open is shared by Dial
 * and ListenPacket: it encodes the request before dialling, opens one chain connection and hands
 * both back unsent. Dial wraps them in a TrojanStream and ListenPacket in a TrojanPacketConn, and
 * each puts the request in front of the first bytes written. TrojanType registers the decoder and
 * factory under "trojan".
 */
#include "engine/outbound/trojan/trojan.h"

#include "engine/outbound/trojan/request.h"
#include "engine/outbound/trojan/trojan_packet.h"
#include "engine/outbound/trojan/trojan_stream.h"

namespace engine::outbound {

Result<std::unique_ptr<TrojanOutbound>> TrojanOutbound::Create(
    std::string tag, const option::TrojanOutbound& options, log::Scope log) {
  Result<std::unique_ptr<NodeChain>> chain = NodeChain::Create(tag,
                                                               {.type = "trojan",
                                                                .server = options.server,
                                                                .server_port = options.server_port,
                                                                .detour = options.detour,
                                                                .tls = options.tls,
                                                                .transport = {},
                                                                .policy = {.allow_reality = false}},
                                                               log);
  // Chain errors, such as a rejected REALITY block or a certificate that will not parse, become
  // Create's errors.
  if (!chain) return chain.error();
  return std::unique_ptr<TrojanOutbound>(new TrojanOutbound(
      std::move(tag), std::move(log), std::move(*chain), TrojanKey(options.password)));
}

net::awaitable<Result<std::pair<std::unique_ptr<Stream>, std::string>>> TrojanOutbound::Open(
    std::uint8_t command, const Destination& dest) {
  // Checked before anything is dialled, so a destination the request cannot carry costs nothing.
  Result<std::string> request = EncodeTrojanRequest(key_, command, dest);
  // A name over 255 bytes fails here with no connection opened.
  if (!request) co_return request.error();
  Result<NodeConnection> c = co_await chain().Open();
  if (!c) co_return c.error();
  // The check skips building the message string when debug logging is off.
  if (log().Enabled(log::Level::kDebug)) {
    log().Debug((command == kTrojanUdpAssociate ? "udp flow to " : "connected to ") +
                dest.ToString());
  }
  // The request is returned unsent; the wrapper writes it ahead of the first payload.
  co_return std::make_pair(std::move(c->stream), std::move(*request));
}

net::awaitable<Result<std::unique_ptr<Stream>>> TrojanOutbound::Dial(const Destination& dest) {
  auto opened = co_await Open(kTrojanConnect, dest);
  if (!opened) co_return opened.error();
  co_return std::unique_ptr<Stream>(
      std::make_unique<TrojanStream>(std::move(opened->first), std::move(opened->second)));
}

net::awaitable<Result<std::unique_ptr<PacketConn>>> TrojanOutbound::ListenPacket(
    const Destination& dest) {
  auto opened = co_await Open(kTrojanUdpAssociate, dest);
  if (!opened) co_return opened.error();
  co_return std::unique_ptr<PacketConn>(
      std::make_unique<TrojanPacketConn>(std::move(opened->first), std::move(opened->second)));
}

OutboundType TrojanType() {
  return {"trojan", option::DecodeTrojan, CreateOutbound<TrojanOutbound, option::TrojanOutbound>};
}

}  // namespace engine::outbound
