#pragma once
// Anything that can produce a stream to a destination. Every outbound is a Dialer, so an
// outbound can serve as the transport of another (a detour) without special cases.
// Implementations are shared by all connections and must be safe to call from any strand.
#include <functional>
#include <memory>
#include <string_view>

#include "engine/core/destination.h"
#include "engine/core/metadata.h"
#include "engine/core/stream.h"

namespace engine {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Returns a connected stream, ready for data, or an error marked with one of the dial kinds
  // of errors.h where the cause is known. Runs on the caller's executor.
  virtual net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) = 0;
};

class Outbound : public Dialer {
 public:
  virtual std::string_view tag() const = 0;
  virtual std::string_view type() const = 0;
};

// Decides where a connection described by its Metadata goes and returns the connected outbound
// stream (a router, or in the simplest engine one fixed outbound). Called on the connection's
// strand; errors carry the dial kinds of errors.h so the inbound can answer its client.
using ConnectFunc = std::function<net::awaitable<Result<std::unique_ptr<Stream>>>(const Metadata&)>;

}  // namespace engine
