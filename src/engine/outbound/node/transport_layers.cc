/*
 * Builds the transport layer a node chain uses from the `transport` option, or none. WebSocket
 * opens a fresh connection per stream through the NodeConnector and upgrades it; gRPC hands the
 * same connector's Connect to a pool that keeps shared connections, and only that pool has
 * anything to close.
 */
#include "engine/outbound/node/transport_layers.h"

#include <algorithm>
#include <cctype>
#include <variant>

#include "engine/transport/grpc/grpc_transport.h"
#include "engine/transport/ws/ws_stream.h"

namespace engine::outbound {
namespace {

// Holds no connections, so the default no-op Close is enough.
class WsLayer final : public TransportLayer {
 public:
  explicit WsLayer(transport::WsOptions options) : options_(std::move(options)) {}

  net::awaitable<Result<std::unique_ptr<Stream>>> Open(NodeConnector& below) override {
    Result<NodeConnection> c = co_await below.Connect();
    if (!c) co_return c.error();
    co_return co_await transport::WsUpgrade(std::move(c->stream), options_);
  }

 private:
  transport::WsOptions options_;
};

class GrpcLayer final : public TransportLayer {
 public:
  explicit GrpcLayer(transport::GrpcOptions options) : pool_(std::move(options)) {}

  net::awaitable<Result<std::unique_ptr<Stream>>> Open(NodeConnector& below) override {
    transport::GrpcConnectFunc connect =
        [&below]() -> net::awaitable<Result<std::unique_ptr<Stream>>> {
      Result<NodeConnection> c = co_await below.Connect();
      if (!c) co_return c.error();
      // The offer is h2 alone, so a server that chose a protocol chose h2; one that chose none
      // is tried with HTTP/2 all the same.
      co_return std::move(c->stream);
    };
    // The pool calls `connect` only when it needs another connection.
    co_return co_await pool_.Open(connect);
  }
  void Close() override { pool_.Close(); }

 private:
  transport::GrpcPool pool_;
};

// Case-insensitive match against lowercase "host": "Host" and "HOST" match, "Hosts" does not,
// since the lengths must be equal.
bool IsHost(const std::string& name) {
  static constexpr std::string_view kHost = "host";
  return std::equal(name.begin(), name.end(), kHost.begin(), kHost.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

Result<std::unique_ptr<TransportLayer>> MakeTransportLayer(
    const option::TransportOptions& transport, const std::string& server_name) {
  if (const auto* ws = std::get_if<option::WsTransport>(&transport)) {
    transport::WsOptions options;
    options.host = server_name;
    options.path = ws->path;
    for (const auto& [name, values] : ws->headers) {
      if (IsHost(name)) {
        // A Host header replaces the default host with its first value and is never forwarded as a
        // header; with no values the server name stays.
        if (!values.empty()) options.host = values.front();
        continue;
      }
      // Each value of a repeated header becomes its own header line.
      for (const std::string& value : values) options.headers.emplace_back(name, value);
    }
    return std::unique_ptr<TransportLayer>(std::make_unique<WsLayer>(std::move(options)));
  }
  if (const auto* grpc = std::get_if<option::GrpcTransport>(&transport)) {
    // Keepalive pings are not sent by this build; a document asking for them is refused rather
    // than run without them.
    if (grpc->idle_timeout.count() != 0) {
      return Error::Msg("transport grpc: idle_timeout is not supported");
    }
    if (grpc->ping_timeout.count() != 0) {
      return Error::Msg("transport grpc: ping_timeout is not supported");
    }
    if (grpc->permit_without_stream) {
      return Error::Msg("transport grpc: permit_without_stream is not supported");
    }
    // The gRPC authority is the same name TLS verifies.
    return std::unique_ptr<TransportLayer>(std::make_unique<GrpcLayer>(
        transport::GrpcOptions{.authority = server_name, .service_name = grpc->service_name}));
  }
  // No transport: null with no error, and the protocol rides directly on the connection.
  return std::unique_ptr<TransportLayer>();
}

}  // namespace engine::outbound
