#pragma once
// Test support: the server side of VLESS over any Stream, with and without vision. It reads the
// request, checks the user id (an unknown id or a flow it does not accept closes the connection
// without a response, as real servers do), answers the response header with its first bytes,
// and relays to the destination the `connect` callback opens. Its vision writer and reader mirror
// the client's (vision.h). TCP only (command 01). Used by the engine's tests and test servers.
// Thread-compatible: one Serve per connection, on one strand.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/destination.h"
#include "engine/core/stream.h"
#include "engine/outbound/vless/request.h"
#include "engine/outbound/vless/vision.h"
#include "engine/outbound/vless/vless_stream.h"

namespace engine::outbound::vless_testing {

// The request is malformed, names an unknown user, or asks for what this server refuses.
inline constexpr base::ErrorKind ErrVlessRequestRefused{"vless server: request refused"};

struct ParsedVlessRequest {
  VlessUserId id{};
  std::string flow;  // the addons' Flow field; empty without addons
  std::uint8_t command = 0;
  std::optional<Destination> dest;  // TCP and UDP only
  std::size_t size = 0;             // header bytes consumed
};

// Parses a request header at the front of `in`. Returns nullopt while more bytes are needed.
// Errors (ErrVlessRequestRefused): version other than 00, malformed addons, an unknown command
// or address type, an empty domain.
Result<std::optional<ParsedVlessRequest>> ParseVlessRequest(std::span<const std::uint8_t> in);

struct VlessServerOptions {
  std::vector<VlessUserId> users;
  // The socket under the server's TLS for vision's direct mode; null: never direct.
  DirectTransport* direct = nullptr;
  VisionRandom random;  // null: DefaultVisionRandom()
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
};

using VlessConnectFunc =
    std::function<net::awaitable<Result<std::unique_ptr<Stream>>>(Destination dest)>;

// Serves one connection on `client` until both directions end. Returns the request refusal,
// the connect error or the relay's outcome. Closes `client` on return.
net::awaitable<Result<void>> ServeVless(Stream& client, VlessServerOptions options,
                                        VlessConnectFunc connect);

}  // namespace engine::outbound::vless_testing
