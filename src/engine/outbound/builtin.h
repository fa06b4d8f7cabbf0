#pragma once
// The node outbound types this build carries, each registered by its own directory: its document
// decoder and its factory together (node/outbound_type.h). Adding a protocol is a directory with
// a `<Name>Type()` function, one line in builtin.cc and one add_subdirectory in CMakeLists.txt.
//
// Every node outbound is a chain of layers built once from its options (node/chain.h):
//   protocol (vless, trojan, ...) over transport (none, ws, grpc) over TLS (none, fingerprinted,
//   REALITY) over TCP or the detour outbound.
// A protocol writes only its own layer: a NodeOutbound subclass whose Dial wraps chain().Open().
// Thread-compatible: returns plain values.
#include <vector>

#include "engine/outbound/node/outbound_type.h"

namespace engine::outbound {

std::vector<OutboundType> BuiltinOutboundTypes();

}  // namespace engine::outbound
