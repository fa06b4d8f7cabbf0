#pragma once
// Reads the engine configuration document (JSON text) into typed options: the parse phase, the
// first of parse, create, start.
//
// Refused here, with the JSON path of the offending element first: invalid JSON; a member no
// object of its kind defines ('outbounds[2].tls.utls: unknown field "fingerprnt"'); a value of
// the wrong type or range ("inbounds[0].listen_port: expected an integer 0-65535"); an unknown
// or missing "type" of an inbound, outbound, DNS server or transport ("outbounds[4]: unknown
// outbound type: vmes"); an unknown rule action ("route.rules[1]: unknown rule action:
// sniffing"); an unparsable listen address, duration or prefix; an unknown DNS strategy or query
// type name; and, without a path, a tag used twice among inbounds, outbounds or DNS servers
// ("duplicate outbound tag: node-1").
//
// Not refused here: anything the later phases check (log level names, UUIDs, keys, fingerprint
// and method names, references between outbounds and to DNS servers, route rule IP prefixes).
// Pure function of its input; thread-safe.
#include <string_view>

#include "base/result.h"
#include "engine/option/options.h"
#include "engine/option/registry.h"

namespace engine::option {

// Decodes typed objects with `registry`.
base::Result<Options> Parse(const Registry& registry, std::string_view text);

// Decodes typed objects with BuiltinRegistry().
base::Result<Options> Parse(std::string_view text);

}  // namespace engine::option
