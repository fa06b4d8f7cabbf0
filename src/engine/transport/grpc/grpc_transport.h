#pragma once
// The gRPC tunnel transport of a node: each proxied connection is one HTTP/2 request
// `POST /<service_name>/Tun` whose request and response bodies are gRPC messages carrying the
// tunnelled bytes (framing.h). Many proxied connections share HTTP/2 connections (nghttp2 on the
// engine's Stream): a pool per outbound opens a stream on a live connection with room (fewer
// streams than the server's SETTINGS_MAX_CONCURRENT_STREAMS and our own cap), or dials another
// connection when none has room. A reset stream ends only its proxied connection; a connection
// that dies or is closed ends the streams on it, and the pool stops using it.
//
// Each shared connection runs on its own strand; a tunnel stream hops onto it for every
// operation, so nghttp2's session is only touched there. Flow control: the response data a
// tunnel has not read yet stays unacknowledged (no automatic WINDOW_UPDATE), so a slow reader
// holds back its own stream only; writes wait while more than a small amount of a tunnel's data
// is queued. ShutdownWrite ends the request body (END_STREAM); Close resets the stream (CANCEL).
// Thread-safe: Open and Close may run on any strand.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/stream.h"

namespace engine::transport {

// The server refused or broke one tunnel stream (an HTTP status, a grpc-status, a reset).
inline constexpr base::ErrorKind ErrGrpcStream{"grpc: tunnel stream failed"};

struct GrpcOptions {
  std::string authority = {};     // :authority, the server's name
  std::string service_name = {};  // the path is GrpcTunPath(service_name)
  std::size_t max_streams_per_connection = 100;
};

// Dials one new connection to the server, TLS (ALPN h2) done.
using GrpcConnectFunc = std::function<net::awaitable<Result<std::unique_ptr<Stream>>>()>;

namespace internal {
class H2Connection;
}

class GrpcPool {
 public:
  explicit GrpcPool(GrpcOptions options) : options_(std::move(options)) {}
  ~GrpcPool();
  GrpcPool(const GrpcPool&) = delete;
  GrpcPool& operator=(const GrpcPool&) = delete;

  // A tunnel stream, ready for data at once (the request goes out with it; the response headers
  // are checked when they arrive, and a refusal shows on the stream's next read). Errors: those
  // of `connect`, "grpc: ..." when the connection cannot take a stream, ErrClosed after Close.
  net::awaitable<Result<std::unique_ptr<Stream>>> Open(const GrpcConnectFunc& connect);
  // Closes every shared connection; their streams fail. Does not block.
  void Close();
  // Live connections, for tests.
  std::size_t connections();

 private:
  GrpcOptions options_;
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<internal::H2Connection>> connections_;
  bool closed_ = false;
};

}  // namespace engine::transport
