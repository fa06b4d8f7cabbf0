#pragma once
// The decoders of typed document objects, keyed by their "type" value: inbounds, outbounds,
// DNS servers and outbound transports. Filled explicitly, one line per type
// (RegisterBuiltinDecoders), never by static self-registration.
// Thread-compatible; a filled registry is only read and may be shared between threads.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "engine/option/options.h"
#include "engine/option/reader.h"

namespace engine::option {

class Registry {
 public:
  // Reads the members of one typed object other than "type" and "tag" into `out`. Errors are
  // recorded on the reader; the caller checks for unknown members afterwards.
  template <typename T>
  using Decoder = void (*)(const Registry& registry, ObjectReader& reader, T& out);

  // A later registration of the same type replaces the earlier one.
  void AddInbound(std::string type, Decoder<Inbound> decoder);
  void AddOutbound(std::string type, Decoder<Outbound> decoder);
  void AddDnsServer(std::string type, Decoder<DnsServer> decoder);
  void AddTransport(std::string type, Decoder<TransportOptions> decoder);

  // nullptr when the type is not registered.
  Decoder<Inbound> FindInbound(std::string_view type) const;
  Decoder<Outbound> FindOutbound(std::string_view type) const;
  Decoder<DnsServer> FindDnsServer(std::string_view type) const;
  Decoder<TransportOptions> FindTransport(std::string_view type) const;

 private:
  template <typename T>
  using Map = std::map<std::string, Decoder<T>, std::less<>>;
  Map<Inbound> inbounds_;
  Map<Outbound> outbounds_;
  Map<DnsServer> dns_servers_;
  Map<TransportOptions> transports_;
};

// Inbounds "mixed", "tun"; outbounds "direct", "selector", "urltest", "vless", "trojan",
// "anytls", "shadowsocks", "shadowtls"; DNS servers "fakeip", "local"; transports "ws", "grpc".
void RegisterBuiltinDecoders(Registry& registry);

// A registry holding the built-in decoders, made once.
const Registry& BuiltinRegistry();

// The node outbound types' decoders, registered by their protocol directories together with
// their factories (outbound/node/outbound_type.h) and by RegisterBuiltinDecoders for Parse.
void DecodeVless(const Registry& registry, ObjectReader& reader, Outbound& out);
void DecodeTrojan(const Registry& registry, ObjectReader& reader, Outbound& out);
void DecodeAnyTls(const Registry& registry, ObjectReader& reader, Outbound& out);
void DecodeShadowsocks(const Registry& registry, ObjectReader& reader, Outbound& out);
void DecodeShadowTls(const Registry& registry, ObjectReader& reader, Outbound& out);

// Reads the outbound `tls` block at `key` of `reader`; and the `transport` block, whose type
// is looked up in `registry`. Shared by the node outbound decoders.
void ReadTls(ObjectReader& reader, std::string_view key, TlsOptions& out);
void ReadTransport(const Registry& registry, ObjectReader& reader, std::string_view key,
                   TransportOptions& out);

}  // namespace engine::option
