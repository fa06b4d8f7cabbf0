/*
 * Builds the shadowsocks outbound from options and serves its stream and datagram sides. Create
 * resolves the method, derives the master key once and sets up a node chain to the server or the
 * detour. Dial opens a chain connection and wraps it in a ShadowsocksStream whose parameters carry
 * the outbound's key and shared salt filter. ListenPacket opens a direct UDP socket to the chain's
 * server for each flow and wraps it in ShadowsocksPacketConn, which seals every outgoing datagram
 * and opens every incoming one. UDP is refused over a detour and for non-classic methods.
 */
#include "engine/outbound/shadowsocks/shadowsocks.h"

#include <cstring>

#include "engine/core/socks_address.h"
#include "engine/outbound/shadowsocks/packet.h"

namespace engine::outbound {

Result<std::unique_ptr<ShadowsocksOutbound>> ShadowsocksOutbound::Create(
    std::string tag, const option::ShadowsocksOutbound& options, log::Scope log) {
  Result<const shadowsocks::Method*> method = shadowsocks::LookupMethod(options.method);
  if (!method) return method.error();
  // The master key is derived once here; streams and datagrams derive their subkeys from it.
  Result<shadowsocks::Bytes> key = shadowsocks::MasterKey(**method, options.password);
  if (!key) return key.error();
  NodeChainOptions chain_options;
  chain_options.type = "shadowsocks";
  chain_options.server = options.server;
  chain_options.server_port = options.server_port;
  chain_options.detour = options.detour;
  Result<std::unique_ptr<NodeChain>> chain = NodeChain::Create(tag, chain_options, log);
  if (!chain) return chain.error();
  return std::unique_ptr<ShadowsocksOutbound>(
      new ShadowsocksOutbound(std::move(tag), std::move(log), std::move(*chain), *method,
                              std::move(*key), !options.detour.empty()));
}

shadowsocks::StreamParams ShadowsocksOutbound::StreamParams(const Destination& dest) const {
  shadowsocks::StreamParams params;
  params.method = method_;
  params.master_key = master_key_;
  params.dest = dest;
  // Every stream gets the same shared filter, so salts seen on one connection are known to all of
  // them.
  params.salts = salts_;
  params.log = log();
  return params;
}

net::awaitable<Result<std::unique_ptr<Stream>>> ShadowsocksOutbound::Dial(const Destination& dest) {
  // Checked before anything is dialled, so a destination the header cannot carry costs nothing.
  std::string address;
  // The encoded address is thrown away; only whether encoding succeeds matters here.
  if (Result<void> r = AppendSocksAddress(dest, address); !r) co_return r.error();
  Result<NodeConnection> c = co_await chain().Open();
  if (!c) co_return c.error();
  Result<std::unique_ptr<shadowsocks::ShadowsocksStream>> ss =
      shadowsocks::ShadowsocksStream::Create(std::move(c->stream), StreamParams(dest));
  if (!ss) co_return ss.error();
  // The Enabled check skips building the message when debug logging is off.
  if (log().Enabled(log::Level::kDebug)) log().Debug("connected to " + dest.ToString());
  co_return std::unique_ptr<Stream>(std::move(*ss));
}

namespace {

// One UDP flow: datagrams sealed one by one to the server's socket, answers opened one by one. A
// datagram that does not open (not from the server, or damaged) is dropped and the next read.
class ShadowsocksPacketConn final : public PacketConn {
 public:
  ShadowsocksPacketConn(std::unique_ptr<PacketConn> socket, Destination server,
                        const shadowsocks::Method* method, shadowsocks::Bytes master_key)
      : socket_(std::move(socket)),
        server_(std::move(server)),
        method_(method),
        master_key_(std::move(master_key)),
        buf_(kMaxPacketSize) {}

  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override {
    for (;;) {
      // Reads into buf_ rather than the caller's buffer, because OpenPacket works in place and a
      // sealed datagram is longer than the payload it carries.
      Result<ReceivedPacket> got = co_await socket_->ReadPacket(net::buffer(buf_));
      if (!got) co_return got.error().Wrap("shadowsocks udp read");
      Result<shadowsocks::OpenedPacket> opened =
          shadowsocks::OpenPacket(*method_, master_key_, std::span(buf_.data(), got->size));
      // A datagram that does not open is skipped and the loop waits for the next one, so bad
      // datagrams never reach the caller.
      if (!opened) continue;
      // A payload larger than the caller's buffer is cut to fit and the rest is lost. For example,
      // a 1400-byte payload read into a 1000-byte buffer returns 1000.
      const std::size_t n = std::min(buf.size(), opened->payload.size());
      std::memcpy(buf.data(), opened->payload.data(), n);
      // The source reported is the address inside the datagram, not the server's socket address.
      co_return ReceivedPacket{n, std::move(opened->from)};
    }
  }

  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination& to) override {
    Result<shadowsocks::Bytes> sealed = shadowsocks::SealPacket(
        *method_, master_key_, to, {static_cast<const std::uint8_t*>(buf.data()), buf.size()});
    // Sealing failures also carry ErrPacketDropped, so callers can tell a lost datagram from a
    // broken flow.
    if (!sealed) co_return sealed.error().Also(ErrPacketDropped).Wrap("shadowsocks udp write");
    // Every datagram goes to server_; the real destination `to` travels sealed inside it.
    co_return co_await socket_->WritePacket(net::buffer(*sealed), server_);
  }

  void Close() override { socket_->Close(); }

 private:
  std::unique_ptr<PacketConn> socket_;
  Destination server_;
  const shadowsocks::Method* method_;
  shadowsocks::Bytes master_key_;
  std::vector<std::uint8_t> buf_;  // one datagram as it arrives
};

}  // namespace

bool ShadowsocksOutbound::SupportsUdp() const {
  // Mirrors the two refusals in ListenPacket.
  return !detour_ && method_->family == shadowsocks::Family::kClassic;
}

net::awaitable<Result<std::unique_ptr<PacketConn>>> ShadowsocksOutbound::ListenPacket(
    const Destination& dest) {
  if (detour_) {
    co_return Error(ErrNetworkNotSupported, "shadowsocks: UDP is not supported over a detour");
  }
  if (method_->family != shadowsocks::Family::kClassic) {
    co_return Error(ErrNetworkNotSupported,
                    "shadowsocks: UDP is not supported with method " + std::string(method_->name));
  }
  std::string address;
  // `dest` is only checked here and logged; each datagram names its own destination when written.
  if (Result<void> r = AppendSocksAddress(dest, address); !r) co_return r.error();
  const Destination& server = chain().server();
  // udp_ opens a fresh socket for each flow, always to the chain's server, whatever the
  // destination.
  Result<std::unique_ptr<PacketConn>> socket = co_await udp_.ListenPacket(server);
  if (!socket) co_return socket.error();
  if (log().Enabled(log::Level::kDebug)) log().Debug("udp flow to " + dest.ToString());
  co_return std::unique_ptr<PacketConn>(
      std::make_unique<ShadowsocksPacketConn>(std::move(*socket), server, method_, master_key_));
}

OutboundType ShadowsocksType() {
  // Pairs the type name with its options decoder and a factory that goes through Create.
  return {"shadowsocks", option::DecodeShadowsocks,
          CreateOutbound<ShadowsocksOutbound, option::ShadowsocksOutbound>};
}

}  // namespace engine::outbound
