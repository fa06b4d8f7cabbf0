#pragma once
// A node outbound is a chain of layers, chosen once from its options when the outbound is
// created; per connection the chain runs as a straight line with no option branches:
//
//   protocol   vless, trojan, anytls, shadowtls, shadowsocks    the NodeOutbound subclass
//   transport  none, WebSocket, gRPC                             TransportLayer
//   TLS        none, fingerprinted client, REALITY               TlsLayer
//   bottom     TCP to server:server_port, or the detour outbound Dialer
//
// NodeChain holds the three lower layers. `Connect` runs bottom and TLS and yields one fresh
// connection to the node; `Open` yields what the protocol writes on: the transport's stream over
// such a connection, or the connection itself without a transport. A layer that multiplexes
// (gRPC's HTTP/2 connections) keeps its shared connections itself and calls `Connect` only when
// it needs another one; a connection it owns that dies ends only the streams riding on it.
// Thread-safe: Open and Connect may run on many strands at once; Start runs once before them and
// Close once after the engine's inbounds have closed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/option/options.h"
#include "engine/outbound/direct/direct.h"
#include "engine/tls/tls13/client.h"

namespace engine::outbound {

// One connection through some lower part of a chain.
struct NodeConnection {
  std::unique_ptr<Stream> stream;
  // The engine's TLS 1.3 stream when it is `stream` itself (TLS or REALITY with no transport
  // above); null otherwise. Layers that need the socket under TLS (VLESS vision) use it.
  tls13::Tls13Stream* tls13 = nullptr;
};

// The TLS step: the fingerprinted client or REALITY, behind one interface.
class TlsLayer {
 public:
  virtual ~TlsLayer() = default;
  // Runs the handshake over `next` (owned by the result, closed on failure); the connection's
  // `tls13` is set. Errors: those of the TLS or REALITY client ("tls handshake: ...").
  virtual net::awaitable<Result<NodeConnection>> Handshake(std::unique_ptr<Stream> next) const = 0;
};

// A fresh connection to the node, as far as the layer below the transport.
class NodeConnector {
 public:
  virtual ~NodeConnector() = default;
  virtual net::awaitable<Result<NodeConnection>> Connect() = 0;
};

// The transport step (WebSocket, gRPC) between TLS and the protocol.
class TransportLayer {
 public:
  virtual ~TransportLayer() = default;
  // A stream for one proxied connection, ready for the protocol's bytes, made over a connection
  // from `below` (a new one, or a shared one the layer already holds).
  virtual net::awaitable<Result<std::unique_ptr<Stream>>> Open(NodeConnector& below) = 0;
  // Closes the connections the layer shares between streams. Called once, when the outbound
  // closes; must not block on I/O.
  virtual void Close() {}
};

// What the protocol above asks of the chain, besides the document's own keys.
struct NodeChainPolicy {
  bool allow_reality = true;     // false: `tls.reality` is a create error naming the type
  bool require_tls = false;      // true: a disabled `tls` is the create error "TLS required"
  bool allow_transport = false;  // false: a `transport` block is a create error naming the type
};

// The document keys the chain reads; every node outbound has the first three.
struct NodeChainOptions {
  std::string type;  // the outbound type, for messages
  std::string server;
  std::uint16_t server_port = 0;
  std::string detour;  // non-empty: the outbound that carries the connections instead of TCP
  option::TlsOptions tls;
  option::TransportOptions transport;
  NodeChainPolicy policy;
};

class NodeChain final : public NodeConnector {
 public:
  // Create phase: builds the TLS layer (server name defaulting to `server`, the transport's ALPN
  // in place of the document's, the fingerprint, PEM roots, REALITY's key and short id) and the
  // transport layer. Errors as the layers give them, or a policy refusal.
  static Result<std::unique_ptr<NodeChain>> Create(std::string tag, NodeChainOptions options,
                                                   log::Scope log);
  ~NodeChain() override;

  // The detour's tag when there is one.
  std::vector<std::string> Dependencies() const;
  // Resolves the detour ("detour outbound not found: <tag>").
  Result<void> Start(const OutboundLookup& lookup);
  void Close();
  // How the server's name is looked up when the chain dials it over TCP.
  void SetResolver(const ResolverOptions& resolver) { direct_.SetResolver(resolver); }

  // What the protocol writes on: the transport's stream, or a fresh connection without one.
  net::awaitable<Result<NodeConnection>> Open();
  // A fresh connection: TCP to the server (or a stream from the detour), then TLS if enabled.
  // Errors: the dial's ("dial tcp <server>: ..." with the dial kinds of errors.h), the TLS
  // handshake's.
  net::awaitable<Result<NodeConnection>> Connect() override;

  const Destination& server() const { return server_; }
  // The transport's name for messages ("ws", "grpc"); empty without one.
  const std::string& transport_name() const { return transport_name_; }

 private:
  NodeChain(std::string tag, Destination server, std::string detour)
      : server_(std::move(server)), detour_tag_(std::move(detour)), direct_(std::move(tag)) {}

  Destination server_;
  std::string detour_tag_;    // empty: dial the server over TCP
  Dialer* detour_ = nullptr;  // set by Start; owned by the engine
  DirectOutbound direct_;
  std::shared_ptr<const TlsLayer> tls_;        // null: no TLS
  std::unique_ptr<TransportLayer> transport_;  // null: the protocol rides on the connection
  std::string transport_name_;
};

// The destination of a node's `server`: an address when it is an IP literal, else a name.
Destination NodeServer(const std::string& server, std::uint16_t port);

// Base of every node outbound: tag, type, the chain, its dependencies and its life. A subclass is
// the protocol layer: its Dial checks what it can before dialling, takes chain().Open() and
// wraps the stream in the protocol's own.
class NodeOutbound : public Outbound {
 public:
  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return type_; }
  std::vector<std::string> Dependencies() const override { return chain_->Dependencies(); }
  Result<void> Start(const OutboundLookup& lookup) override { return chain_->Start(lookup); }
  void Close() override { chain_->Close(); }
  void SetResolver(const ResolverOptions& resolver) override { chain_->SetResolver(resolver); }

 protected:
  NodeOutbound(std::string tag, std::string type, log::Scope log, std::unique_ptr<NodeChain> chain)
      : tag_(std::move(tag)),
        type_(std::move(type)),
        log_(std::move(log)),
        chain_(std::move(chain)) {}

  NodeChain& chain() { return *chain_; }
  const log::Scope& log() const { return log_; }

 private:
  std::string tag_;
  std::string type_;
  log::Scope log_;
  std::unique_ptr<NodeChain> chain_;
};

}  // namespace engine::outbound
