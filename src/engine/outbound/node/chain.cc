/*
 * Turns a node outbound's `tls` and `transport` options into layer objects once, then runs them
 * per connection. Create applies the policy, builds a TlsLayer adapter (or none) and a
 * TransportLayer, and stores them with the parsed server in a NodeChain. After Start binds the
 * detour, Connect dials and runs the handshake; Open returns that connection, or hands the chain
 * to the transport, which calls Connect back.
 */
#include "engine/outbound/node/chain.h"

#include <variant>

#include "engine/outbound/node/transport_layers.h"
#include "engine/tls/fingerprint/tls_client.h"
#include "engine/tls/reality/client.h"

namespace engine::outbound {
namespace {

// Adapts the fingerprinted client to TlsLayer; the const client is shared, so every handshake of
// the chain uses the same one.
class FingerprintTls final : public TlsLayer {
 public:
  explicit FingerprintTls(std::shared_ptr<const tls::fingerprint::TlsClient> client)
      : client_(std::move(client)) {}

  net::awaitable<Result<NodeConnection>> Handshake(std::unique_ptr<Stream> next) const override {
    Result<std::unique_ptr<tls13::Tls13Stream>> s = co_await client_->Handshake13(std::move(next));
    if (!s) co_return s.error();
    // The raw pointer is read before the unique_ptr moves into the connection, so `tls13` points
    // at the stream the connection now owns.
    tls13::Tls13Stream* raw = s->get();
    co_return NodeConnection{std::move(*s), raw};
  }

 private:
  std::shared_ptr<const tls::fingerprint::TlsClient> client_;
};

class RealityTls final : public TlsLayer {
 public:
  explicit RealityTls(std::shared_ptr<const tls::reality::RealityClient> client)
      : client_(std::move(client)) {}

  net::awaitable<Result<NodeConnection>> Handshake(std::unique_ptr<Stream> next) const override {
    Result<std::unique_ptr<tls13::Tls13Stream>> s = co_await client_->Handshake(std::move(next));
    if (!s) co_return s.error();
    tls13::Tls13Stream* raw = s->get();
    co_return NodeConnection{std::move(*s), raw};
  }

 private:
  std::shared_ptr<const tls::reality::RealityClient> client_;
};

// The ALPN list a transport needs in place of the document's (none given: keep the document's).
std::vector<std::string> TransportAlpn(const option::TransportOptions& transport) {
  // WebSocket upgrades over HTTP/1.1 and gRPC runs over HTTP/2, so these lists replace the
  // document's; empty tells MakeTlsLayer to keep `tls.alpn`.
  if (std::holds_alternative<option::WsTransport>(transport)) return {"http/1.1"};
  if (std::holds_alternative<option::GrpcTransport>(transport)) return {"h2"};
  return {};
}

std::string TransportName(const option::TransportOptions& transport) {
  if (std::holds_alternative<option::WsTransport>(transport)) return "ws";
  if (std::holds_alternative<option::GrpcTransport>(transport)) return "grpc";
  return "";
}

// A null layer with no error means the chain runs without TLS. Checks run in order (require_tls,
// allow_reality, then REALITY needing utls), so a document failing several gets the first message.
Result<std::shared_ptr<const TlsLayer>> MakeTlsLayer(const NodeChainOptions& options) {
  const option::TlsOptions& tls = options.tls;
  if (!tls.enabled) {
    if (options.policy.require_tls) return Error::Msg("TLS required");
    return std::shared_ptr<const TlsLayer>();
  }
  const std::string server_name = tls.server_name.empty() ? options.server : tls.server_name;
  std::vector<std::string> alpn = TransportAlpn(options.transport);
  // A WebSocket transport with document ALPN ["h2"] offers ["http/1.1"]; with no transport the
  // document's list stands.
  if (alpn.empty()) alpn = tls.alpn;
  if (tls.reality.enabled) {
    if (!options.policy.allow_reality) {
      return Error::Msg("reality is not supported by " + options.type);
    }
    if (!tls.utls.enabled) return Error::Msg("reality requires utls to be enabled");
    Result<std::shared_ptr<const tls::reality::RealityClient>> reality =
        tls::reality::RealityClient::Create({.server_name = server_name,
                                             .fingerprint = tls.utls.fingerprint,
                                             .public_key = tls.reality.public_key,
                                             .short_id = tls.reality.short_id,
                                             .alpn = std::move(alpn)});
    if (!reality) return reality.error();
    return std::shared_ptr<const TlsLayer>(std::make_shared<RealityTls>(std::move(*reality)));
  }
  // Every node connection shows a browser's hello: the `utls` fingerprint, or chrome's (the
  // default profile) when `utls` is off, since the engine's TLS client has no hello of its own.
  Result<std::shared_ptr<const tls::fingerprint::TlsClient>> client =
      tls::fingerprint::TlsClient::Create(
          {.server_name = server_name,
           .alpn = std::move(alpn),
           .certificate_pem = tls.certificate,
           .fingerprint = tls.utls.enabled ? tls.utls.fingerprint : std::string(),
           .server = options.server + ":" + std::to_string(options.server_port)});
  if (!client) return client.error();
  return std::shared_ptr<const TlsLayer>(std::make_shared<FingerprintTls>(std::move(*client)));
}

}  // namespace

Destination NodeServer(const std::string& server, std::uint16_t port) {
  boost::system::error_code ec;
  const net::ip::address ip = net::ip::make_address(server, ec);
  if (!ec) return Destination::Address(ip, port);
  return Destination::Name(server, port);
}

// Builds TLS and then the transport, and only then the chain, so a failure in either leaves no
// chain behind.
Result<std::unique_ptr<NodeChain>> NodeChain::Create(std::string tag, NodeChainOptions options,
                                                     log::Scope log) {
  (void)log;
  const std::string transport_name = TransportName(options.transport);
  if (!transport_name.empty() && !options.policy.allow_transport) {
    return Error::Msg("transport " + transport_name + " is not supported by " + options.type);
  }
  Result<std::shared_ptr<const TlsLayer>> tls = MakeTlsLayer(options);
  if (!tls) return tls.error();
  // The same fallback as MakeTlsLayer, so the WebSocket Host and gRPC authority match the name TLS
  // verifies.
  const std::string& server_name =
      options.tls.server_name.empty() ? options.server : options.tls.server_name;
  Result<std::unique_ptr<TransportLayer>> transport =
      MakeTransportLayer(options.transport, server_name);
  if (!transport) return transport.error();
  // The constructor is private, hence `new`; the tag names the direct dialer.
  std::unique_ptr<NodeChain> chain(new NodeChain(
      std::move(tag), NodeServer(options.server, options.server_port), options.detour));
  chain->tls_ = std::move(*tls);
  chain->transport_ = std::move(*transport);
  chain->transport_name_ = transport_name;
  return chain;
}

NodeChain::~NodeChain() = default;

std::vector<std::string> NodeChain::Dependencies() const {
  if (detour_tag_.empty()) return {};
  return {detour_tag_};
}

// The lookup's null for an unknown tag becomes an error; the pointer is kept without ownership.
Result<void> NodeChain::Start(const OutboundLookup& lookup) {
  if (detour_tag_.empty()) return {};
  Outbound* detour = lookup(detour_tag_);
  if (detour == nullptr) return Error::Msg("detour outbound not found: " + detour_tag_);
  detour_ = detour;
  return {};
}

void NodeChain::Close() {
  if (transport_) transport_->Close();
}

net::awaitable<Result<NodeConnection>> NodeChain::Connect() {
  // A detour named but not bound means Start did not run or failed; this errors instead of dialing
  // direct.
  if (!detour_tag_.empty() && detour_ == nullptr) {
    co_return Error::Msg("detour outbound not started: " + detour_tag_);
  }
  Dialer& dialer = detour_ != nullptr ? *detour_ : static_cast<Dialer&>(direct_);
  Result<std::unique_ptr<Stream>> s = co_await dialer.Dial(server_);
  if (!s) co_return s.error();
  if (!tls_) co_return NodeConnection{std::move(*s), nullptr};
  co_return co_await tls_->Handshake(std::move(*s));
}

net::awaitable<Result<NodeConnection>> NodeChain::Open() {
  // Without a transport Open is Connect, so `tls13` survives; with one, only the transport's
  // stream is returned and `tls13` stays null.
  if (!transport_) co_return co_await Connect();
  // The chain passes itself as the NodeConnector, so the transport calls Connect whenever it needs
  // another connection.
  Result<std::unique_ptr<Stream>> s = co_await transport_->Open(*this);
  if (!s) co_return s.error();
  co_return NodeConnection{std::move(*s), nullptr};
}

}  // namespace engine::outbound
