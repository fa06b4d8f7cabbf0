#pragma once
// How an outbound type plugs into the engine: its document decoder and its factory, registered
// together by the type's own directory (a `<Name>Type()` function beside its outbound) and
// listed once in outbound/builtin.cc.
// Thread-compatible: plain values.
#include <memory>
#include <string>
#include <variant>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/option/options.h"
#include "engine/option/registry.h"

namespace engine::outbound {

// What a factory gets besides the outbound's own options.
struct OutboundEnv {
  std::string tag;
  log::Scope log;  // component "outbound/<type>[<tag>]"
};

// Create phase: validates everything once, so a bad document fails here and never
// mid-connection. Errors carry the cause only; the engine adds "initialize outbound[<i>]".
using OutboundFactory = Result<std::unique_ptr<Outbound>> (*)(const option::Outbound& options,
                                                              OutboundEnv env);

struct OutboundType {
  std::string type;  // the document's "type" value
  option::Registry::Decoder<option::Outbound> decode;
  OutboundFactory create;
};

// The factory of an outbound class `T` with `static Result<std::unique_ptr<T>> Create(std::string
// tag, const Options&, log::Scope)`, whose decoder fills `Options`.
template <typename T, typename Options>
Result<std::unique_ptr<Outbound>> CreateOutbound(const option::Outbound& options, OutboundEnv env) {
  auto made = T::Create(std::move(env.tag), std::get<Options>(options.options), std::move(env.log));
  if (!made) return made.error();
  return std::unique_ptr<Outbound>(std::move(*made));
}

}  // namespace engine::outbound
