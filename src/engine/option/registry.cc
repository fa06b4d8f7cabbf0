/*
 * Maps each "type" string of inbounds, outbounds, DNS servers and transports to a plain function
 * that reads the rest of that object through an ObjectReader. Each decoder builds its option
 * struct locally, reads its keys, and moves the struct into out. The node outbounds share ReadDial
 * and ReadTls, and VLESS also uses ReadTransport, which looks up the transport's own type in the
 * registry passed in, so decoders must hand that registry on. BuiltinRegistry fills one registry
 * on first use through RegisterBuiltinDecoders.
 */
#include "engine/option/registry.h"

#include <utility>

namespace engine::option {

namespace json = platform::json;

namespace {

// The maps use std::less<>, so a string_view is looked up without building a std::string; an
// unregistered type yields nullptr.
template <typename T, typename Map>
T Find(const Map& map, std::string_view type) {
  auto it = map.find(type);
  return it == map.end() ? nullptr : it->second;
}

void DecodeMixed(const Registry&, ObjectReader& r, Inbound& out) {
  MixedInbound o;
  r.Address("listen", o.listen);
  r.Port("listen_port", o.listen_port);
  out.options = std::move(o);
}

void DecodeTun(const Registry&, ObjectReader& r, Inbound& out) {
  TunInbound o;
  r.String("interface_name", o.interface_name);
  r.Prefixes("address", o.address);
  r.Uint32("mtu", o.mtu);
  r.Bool("auto_route", o.auto_route);
  r.Bool("strict_route", o.strict_route);
  r.String("stack", o.stack);
  r.Strings("include_package", o.include_package);
  r.Strings("exclude_package", o.exclude_package);
  r.DurationValue("udp_timeout", o.udp_timeout);
  out.options = std::move(o);
}

// The keys every node outbound shares: where the node is, or which outbound carries it.
template <typename T>
void ReadDial(ObjectReader& r, T& o) {
  r.String("server", o.server);
  r.Port("server_port", o.server_port);
  r.String("detour", o.detour);
}

// Reads no member, so any key in a direct outbound beyond those the caller reads is left unmarked
// and reported as unknown by the caller's check.
void DecodeDirect(const Registry&, ObjectReader&, Outbound& out) { out.options = DirectOutbound{}; }

void DecodeSelector(const Registry&, ObjectReader& r, Outbound& out) {
  SelectorOutbound o;
  r.Strings("outbounds", o.outbounds);
  r.String("default", o.default_tag);
  r.Bool("interrupt_exist_connections", o.interrupt_exist_connections);
  out.options = std::move(o);
}

void DecodeUrlTest(const Registry&, ObjectReader& r, Outbound& out) {
  UrlTestOutbound o;
  r.Strings("outbounds", o.outbounds);
  r.String("url", o.url);
  r.DurationValue("interval", o.interval);
  r.Uint16("tolerance", o.tolerance);
  r.DurationValue("idle_timeout", o.idle_timeout);
  r.Bool("interrupt_exist_connections", o.interrupt_exist_connections);
  out.options = std::move(o);
}

// Each range is optional: an absent key or "" leaves it unset, and bad text fails with "invalid
// prefix".
void DecodeFakeIp(const Registry&, ObjectReader& r, DnsServer& out) {
  FakeIpDnsServer o;
  r.PrefixValue("inet4_range", o.inet4_range);
  r.PrefixValue("inet6_range", o.inet6_range);
  out.options = std::move(o);
}

void DecodeLocal(const Registry&, ObjectReader&, DnsServer& out) { out.options = LocalDnsServer{}; }

void DecodeWs(const Registry&, ObjectReader& r, TransportOptions& out) {
  WsTransport o;
  r.String("path", o.path);
  // Header values may be one string or a list of them.
  r.Object("headers", [&](ObjectReader& headers) {
    // Members marks every header name as defined, skips null values and keeps document order. Each
    // value goes through StringsAt, so an error names the header's path with an index, such as
    // "headers.Host[1]", under the transport's path.
    headers.Members([&](const std::string& name, const json::Value& value) {
      base::Result<std::vector<std::string>> values = StringsAt(value, headers.PathOf(name));
      // The first failure stops Members, whose loop runs only while the reader is ok.
      if (!values) return headers.Fail(values.error());
      o.headers.emplace_back(name, std::move(*values));
    });
  });
  out = std::move(o);
}

void DecodeGrpc(const Registry&, ObjectReader& r, TransportOptions& out) {
  GrpcTransport o;
  r.String("service_name", o.service_name);
  r.DurationValue("idle_timeout", o.idle_timeout);
  r.DurationValue("ping_timeout", o.ping_timeout);
  r.Bool("permit_without_stream", o.permit_without_stream);
  out = std::move(o);
}

}  // namespace

// Among the decoders here, only VLESS reads a transport block, and it hands its registry on so
// that transport types registered there are found.
void DecodeVless(const Registry& registry, ObjectReader& r, Outbound& out) {
  VlessOutbound o;
  ReadDial(r, o);
  r.String("uuid", o.uuid);
  r.String("flow", o.flow);
  ReadTls(r, "tls", o.tls);
  ReadTransport(registry, r, "transport", o.transport);
  out.options = std::move(o);
}

void DecodeTrojan(const Registry&, ObjectReader& r, Outbound& out) {
  TrojanOutbound o;
  ReadDial(r, o);
  r.String("password", o.password);
  ReadTls(r, "tls", o.tls);
  out.options = std::move(o);
}

void DecodeAnyTls(const Registry&, ObjectReader& r, Outbound& out) {
  AnyTlsOutbound o;
  ReadDial(r, o);
  r.String("password", o.password);
  ReadTls(r, "tls", o.tls);
  r.DurationValue("idle_session_check_interval", o.idle_session_check_interval);
  r.DurationValue("idle_session_timeout", o.idle_session_timeout);
  r.Uint32("min_idle_session", o.min_idle_session);
  out.options = std::move(o);
}

void DecodeShadowsocks(const Registry&, ObjectReader& r, Outbound& out) {
  ShadowsocksOutbound o;
  ReadDial(r, o);
  r.String("method", o.method);
  r.String("password", o.password);
  out.options = std::move(o);
}

void DecodeShadowTls(const Registry&, ObjectReader& r, Outbound& out) {
  ShadowTlsOutbound o;
  ReadDial(r, o);
  r.Uint32("version", o.version);
  r.String("password", o.password);
  ReadTls(r, "tls", o.tls);
  out.options = std::move(o);
}

// operator[] inserts or overwrites, so re-adding a type replaces its decoder.
void Registry::AddInbound(std::string type, Decoder<Inbound> decoder) {
  inbounds_[std::move(type)] = decoder;
}
void Registry::AddOutbound(std::string type, Decoder<Outbound> decoder) {
  outbounds_[std::move(type)] = decoder;
}
void Registry::AddDnsServer(std::string type, Decoder<DnsServer> decoder) {
  dns_servers_[std::move(type)] = decoder;
}
void Registry::AddTransport(std::string type, Decoder<TransportOptions> decoder) {
  transports_[std::move(type)] = decoder;
}

Registry::Decoder<Inbound> Registry::FindInbound(std::string_view type) const {
  return Find<Decoder<Inbound>>(inbounds_, type);
}
Registry::Decoder<Outbound> Registry::FindOutbound(std::string_view type) const {
  return Find<Decoder<Outbound>>(outbounds_, type);
}
Registry::Decoder<DnsServer> Registry::FindDnsServer(std::string_view type) const {
  return Find<Decoder<DnsServer>>(dns_servers_, type);
}
Registry::Decoder<TransportOptions> Registry::FindTransport(std::string_view type) const {
  return Find<Decoder<TransportOptions>>(transports_, type);
}

void RegisterBuiltinDecoders(Registry& registry) {
  registry.AddInbound("mixed", DecodeMixed);
  registry.AddInbound("tun", DecodeTun);
  registry.AddOutbound("direct", DecodeDirect);
  registry.AddOutbound("selector", DecodeSelector);
  registry.AddOutbound("urltest", DecodeUrlTest);
  registry.AddOutbound("vless", DecodeVless);
  registry.AddOutbound("trojan", DecodeTrojan);
  registry.AddOutbound("anytls", DecodeAnyTls);
  registry.AddOutbound("shadowsocks", DecodeShadowsocks);
  registry.AddOutbound("shadowtls", DecodeShadowTls);
  registry.AddDnsServer("fakeip", DecodeFakeIp);
  registry.AddDnsServer("local", DecodeLocal);
  registry.AddTransport("ws", DecodeWs);
  registry.AddTransport("grpc", DecodeGrpc);
}

const Registry& BuiltinRegistry() {
  // A function-local static is initialized once, even when first calls run concurrently. The
  // registry is allocated and never deleted, so the reference stays valid during program shutdown.
  static const Registry* const registry = [] {
    auto* r = new Registry();
    RegisterBuiltinDecoders(*r);
    return r;
  }();
  return *registry;
}

void ReadTls(ObjectReader& reader, std::string_view key, TlsOptions& out) {
  // Each nested block is read through Object, so unknown members inside tls, utls or reality are
  // reported at paths such as "tls.utls" under the outbound. Reads write straight into out, so a
  // block that fails partway leaves the fields read before the failure set.
  reader.Object(key, [&](ObjectReader& r) {
    r.Bool("enabled", out.enabled);
    r.String("server_name", out.server_name);
    r.Strings("alpn", out.alpn);
    r.Strings("certificate", out.certificate);
    r.Object("utls", [&](ObjectReader& u) {
      u.Bool("enabled", out.utls.enabled);
      u.String("fingerprint", out.utls.fingerprint);
    });
    r.Object("reality", [&](ObjectReader& x) {
      x.Bool("enabled", out.reality.enabled);
      x.String("public_key", out.reality.public_key);
      x.String("short_id", out.reality.short_id);
    });
  });
}

void ReadTransport(const Registry& registry, ObjectReader& reader, std::string_view key,
                   TransportOptions& out) {
  reader.Object(key, [&](ObjectReader& r) {
    std::string type;
    r.String("type", type);
    // Without a type nothing else is read, so any other member of the block, such as a "path" with
    // no "type", comes out as an unknown field when Object finishes the block, and out stays
    // unchanged.
    if (!r.ok() || type.empty()) return;
    Registry::Decoder<TransportOptions> decode = registry.FindTransport(type);
    // The unknown type passes through Printable because it ends the message.
    if (decode == nullptr)
      return r.Fail(ErrorAt(r.path(), "unknown transport type: " + Printable(type)));
    // The decoder gets the same reader, so the members it reads are marked alongside "type", and
    // Object's check catches any others.
    decode(registry, r, out);
  });
}

}  // namespace engine::option
