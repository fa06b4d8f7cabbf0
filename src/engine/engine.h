#pragma once
// The engine facade: the four steps a host program takes, in order —
//   Context ctx = NewContext();                       // registries of every built-in type
//   Result<option::Options> o = Parse(ctx, json);     // parse phase
//   Result<unique_ptr<Instance>> i = Instance::Create(ctx, *o);   // create phase
//   Result<void> s = (*i)->Start();                   // start phase
// then Close once. An instance owns a few threads (one io_context each), its logger, its
// outbounds (started in dependency order), its router and its inbounds.
// Thread-safe: Start, Close and the lookups may be called from any thread that is not one of the
// engine's own; Close may run while connections are in flight.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/option/options.h"
#include "engine/option/registry.h"
#include "engine/outbound/node/outbound_type.h"

namespace engine {

namespace router {
class Router;
}
namespace inbound {
class MixedInbound;
}

// The engine's registries: the decoders of every built-in inbound, outbound, DNS server and
// transport type, and the factories of the node outbound types. Read-only once made.
struct Context {
  option::Registry registry;
  std::map<std::string, outbound::OutboundFactory, std::less<>> outbound_factories;
  // Where DNS servers of type `local` send their queries; empty: the system's configuration.
  // Tests point it at a server of their own.
  ResolverOptions local_dns;
};
Context NewContext();

// Parse phase: the JSON text to typed options. Errors name the JSON path first
// ("outbounds[4]: unknown outbound type: vmes").
Result<option::Options> Parse(const Context& context, std::string_view json);

class Instance {
 public:
  // Create phase: builds the logger, every outbound, the router and every inbound without
  // opening anything. Errors read "create log factory: ...", "initialize outbound[3]: ...",
  // "initialize router: parse rule[2]: ...", "initialize inbound[0]: ...".
  static Result<std::unique_ptr<Instance>> Create(const Context& context,
                                                  const option::Options& options);

  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  // Start phase: opens the log output, starts the outbounds in dependency order, resolves the
  // route's final outbound, binds every inbound and starts accepting before returning. Errors
  // read "start logger: ...", "dependency[x] not found for outbound[y]", "circular outbound
  // dependency: a -> b -> a", "start outbound/selector[select]: default outbound not found: x",
  // "default outbound not found: x", "start inbound/mixed[socks-in]: listen tcp ...: bind:
  // address already in use", "start outbound/vless[node-0]: ...". On failure everything started
  // is released again; Close afterwards is harmless. Called at most once.
  Result<void> Start();

  // Stops accepting, closes the listeners and every open connection, stops the outbounds'
  // background work, waits (a bounded time) for connections to wind down, stops the threads and
  // closes the log. The listeners are closed when it returns. A second call does nothing.
  Result<void> Close();

  // The outbound tagged `tag`, or null.
  Outbound* FindOutbound(std::string_view tag) const;
  // The route's final outbound (the first outbound when the document names none), or null
  // when the document has no outbounds.
  Outbound* DefaultOutbound() const;
  // The bound address of the first mixed inbound (after Start), for tests and tools.
  std::optional<net::ip::tcp::endpoint> MixedEndpoint() const;

 private:
  Instance();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine
