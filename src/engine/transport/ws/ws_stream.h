#pragma once
// The WebSocket transport of a node: an HTTP/1.1 Upgrade at a path, then the protocol's bytes in
// binary messages, masked from this side. Boost.Beast's WebSocket stream runs the upgrade over the
// engine's Stream through a small adapter (Beast's AsyncStream concept on top of our coroutine
// interface), so the request and the Sec-WebSocket-Accept check are Beast's. The frames after it
// are read and written directly on the stream below (frame.h): through the adapter every frame
// cost Beast several asynchronous operations, each a coroutine of its own, and the transport ran
// at half the speed of other clients. No extensions (no permessage-deflate), no subprotocols, no
// early data.
//
// WebSocket has no half-close: a close frame would end the server's direction too, so
// ShutdownWrite sends nothing and the connection ends when the server closes or the stream is
// closed. A ping is answered with a pong; a server's close frame is answered with its status code
// and reads then return end of stream. A frame the reader refuses, or the stream below ending
// inside a frame, fails reads.
// Thread-compatible, like every Stream: one ReadSome and one Write may be pending at once.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/stream.h"

namespace engine::transport {

// The server answered the upgrade with something other than 101, or an invalid 101.
inline constexpr base::ErrorKind ErrWsUpgradeRefused{"ws: upgrade refused"};

struct WsOptions {
  std::string host = {};  // the Host header: the document's `Host` header, else the server name
  std::string path = {};  // as written in the document; "" is "/", a missing leading "/" is added
  // Further request headers, in order (the document's `headers` other than Host).
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
};

// The bytes the read buffer of a WebSocket stream from WsUpgrade holds now (0 for another
// stream), for tests.
std::size_t WsReadBufferBytes(const Stream& stream);

// The request target sent for a document `path`.
std::string WsRequestTarget(const std::string& path);

// Runs the upgrade over `next` (owned by the result, closed on failure) within the handshake
// timeout and returns the message stream. Errors: ErrWsUpgradeRefused with the status ("ws:
// upgrade refused: HTTP 404 Not Found"), ErrTimeout, the errors of the stream below.
net::awaitable<Result<std::unique_ptr<Stream>>> WsUpgrade(std::unique_ptr<Stream> next,
                                                          const WsOptions& options);

}  // namespace engine::transport
