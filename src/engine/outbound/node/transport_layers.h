#pragma once
// The transport layers a node chain can hold, made from the document's `transport` block.
// Thread-safe, like every TransportLayer.
#include <memory>
#include <string>

#include "engine/option/options.h"
#include "engine/outbound/node/chain.h"

namespace engine::outbound {

// The layer for `transport` (null for none). `server_name` is the name the TLS layer verifies
// (`tls.server_name`, else `server`): the default WebSocket Host and the gRPC authority.
// Create errors: a key the build does not carry out yet, named ("transport grpc: idle_timeout is
// not supported").
Result<std::unique_ptr<TransportLayer>> MakeTransportLayer(
    const option::TransportOptions& transport, const std::string& server_name);

}  // namespace engine::outbound
