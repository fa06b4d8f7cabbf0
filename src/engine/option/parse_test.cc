/*
 * Tests for the parse phase: each case hands Parse a JSON document and checks either the typed
 * Options it yields or the exact error message. Two realistic documents (a command-line bundle and
 * a TUN front-end) pin field-by-field decoding; a table of refusals pins message text and JSON
 * paths; the remaining tests pin what is deliberately left to later phases, the list-or-single
 * shorthand, the equivalence of absent, null and empty values, and that decoders come only from
 * the registry passed in. Parse is called independently in each test, so no state is shared
 * between them.
 */
#include "engine/option/parse.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace engine::option {
namespace {

using namespace std::chrono_literals;

// Builds an expected address from a literal; boost::asio::ip::make_address throws on invalid text,
// so it is only given valid literals here.
IpAddress Ip(const char* text) { return boost::asio::ip::make_address(text); }

// Returns the outbound's options as alternative T, recording a test failure tagged with the
// outbound's tag when the variant holds something else.
template <typename T>
const T& As(const Outbound& o) {
  const T* p = std::get_if<T>(&o.options);
  EXPECT_NE(p, nullptr) << o.tag;
  // Returning a static default-constructed T on mismatch lets the caller keep reading fields
  // without dereferencing null, so one wrong kind yields a failure rather than a crash.
  static const T kEmpty{};
  return p != nullptr ? *p : kEmpty;
}

// The document written for a command-line bundle holding one node of each transport, with the
// alt-TLS rules on and the default member set to a node.
constexpr const char* kCliDocument = R"({
  "log": {"level": "warn"},
  "inbounds": [{"type": "mixed", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 1080}],
  "outbounds": [
    {"type": "vless", "tag": "node-0", "server": "203.0.113.5", "server_port": 443,
     "uuid": "0b5f2c3e-1111-4222-8333-444455556666", "flow": "xtls-rprx-vision",
     "tls": {"enabled": true, "server_name": "cover.example",
             "utls": {"enabled": true, "fingerprint": "chrome"},
             "reality": {"enabled": true, "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
                         "short_id": "0123abcd"}}},
    {"type": "vless", "tag": "node-1", "server": "cdn.example", "server_port": 443,
     "uuid": "0b5f2c3e-1111-4222-8333-444455556667",
     "tls": {"enabled": true, "server_name": "edge.example", "utls": {"enabled": true, "fingerprint": ""}},
     "transport": {"type": "ws", "path": "/ws?ed=2048", "headers": {"Host": "edge.example"}}},
    {"type": "vless", "tag": "node-2", "server": "cdn.example", "server_port": 8443,
     "uuid": "0b5f2c3e-1111-4222-8333-444455556668",
     "tls": {"enabled": true, "server_name": "grpc.example", "utls": {"enabled": true, "fingerprint": "firefox"}},
     "transport": {"type": "grpc", "service_name": "svc"}},
    {"type": "shadowsocks", "tag": "node-3", "method": "2022-blake3-aes-128-gcm",
     "password": "c3GsxBPrj0agqwX=", "detour": "node-3-stls"},
    {"type": "shadowtls", "tag": "node-3-stls", "server": "198.51.100.7", "server_port": 443,
     "version": 3, "password": "stls-pw",
     "tls": {"enabled": true, "server_name": "www.cover.example", "utls": {"enabled": true, "fingerprint": "safari"}}},
    {"type": "anytls", "tag": "node-4", "server": "2001:db8::4", "server_port": 8443, "password": "any-pw",
     "tls": {"enabled": true, "server_name": "any.example", "utls": {"enabled": true, "fingerprint": "ios"},
             "alpn": ["h2", "http/1.1"]}},
    {"type": "trojan", "tag": "node-5", "server": "trojan.example", "server_port": 443, "password": "tj-pw",
     "tls": {"enabled": true, "server_name": "trojan.example", "utls": {"enabled": true, "fingerprint": "edge"},
             "alpn": ["h2", "http/1.1"],
             "certificate": ["-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"]}},
    {"type": "urltest", "tag": "auto", "outbounds": ["node-0", "node-1", "node-2", "node-3", "node-4", "node-5"],
     "url": "https://probe.example/generate_204", "interval": "3m"},
    {"type": "selector", "tag": "select",
     "outbounds": ["node-0", "node-1", "node-2", "node-3", "node-4", "node-5", "auto"],
     "default": "node-1", "interrupt_exist_connections": true},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "final": "select",
    "rules": [
      {"domain": ["veln", "tarsk"], "domain_suffix": [".veln", ".tarsk"], "port": [80],
       "action": "route", "outbound": "direct", "override_address": "127.0.0.1", "override_port": 18080},
      {"domain": ["veln", "tarsk"], "domain_suffix": [".veln", ".tarsk"], "port": [443],
       "action": "route", "outbound": "direct", "override_address": "127.0.0.1", "override_port": 18443}
    ]
  }
})";

// Decodes the bundle document and checks each node kind's fields, plus the defaults left in place
// for keys the document omits.
TEST(ParseTest, CliDocumentWithEveryNodeKind) {
  base::Result<Options> parsed = Parse(kCliDocument);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const Options& o = *parsed;

  // The level name is kept as written; level names are not checked in this phase.
  EXPECT_EQ(o.log.level, "warn");
  EXPECT_EQ(o.log.output, "");
  ASSERT_EQ(o.inbounds.size(), 1u);
  EXPECT_EQ(o.inbounds[0].type, "mixed");
  EXPECT_EQ(o.inbounds[0].tag, "socks-in");
  const auto& mixed = std::get<MixedInbound>(o.inbounds[0].options);
  EXPECT_EQ(mixed.listen, Ip("127.0.0.1"));
  EXPECT_EQ(mixed.listen_port, 1080);

  // Outbounds keep document order, so the indices below match the order they were written in
  // kCliDocument.
  ASSERT_EQ(o.outbounds.size(), 10u);
  const auto& reality = As<VlessOutbound>(o.outbounds[0]);
  EXPECT_EQ(reality.server, "203.0.113.5");
  EXPECT_EQ(reality.server_port, 443);
  EXPECT_EQ(reality.uuid, "0b5f2c3e-1111-4222-8333-444455556666");
  EXPECT_EQ(reality.flow, "xtls-rprx-vision");
  EXPECT_TRUE(reality.tls.enabled);
  EXPECT_EQ(reality.tls.server_name, "cover.example");
  EXPECT_TRUE(reality.tls.utls.enabled);
  EXPECT_EQ(reality.tls.utls.fingerprint, "chrome");
  EXPECT_TRUE(reality.tls.reality.enabled);
  EXPECT_EQ(reality.tls.reality.public_key, "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0");
  EXPECT_EQ(reality.tls.reality.short_id, "0123abcd");
  // An outbound without a "transport" key leaves the transport variant in its empty monostate
  // alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(reality.transport));

  const auto& ws_node = As<VlessOutbound>(o.outbounds[1]);
  EXPECT_EQ(ws_node.flow, "");
  EXPECT_TRUE(ws_node.tls.utls.enabled);
  // An empty fingerprint is kept as an empty string even with utls enabled; no default name is
  // filled in at parse time.
  EXPECT_EQ(ws_node.tls.utls.fingerprint, "");
  EXPECT_FALSE(ws_node.tls.reality.enabled);
  const auto& ws = std::get<WsTransport>(ws_node.transport);
  EXPECT_EQ(ws.path, "/ws?ed=2048");
  ASSERT_EQ(ws.headers.size(), 1u);
  EXPECT_EQ(ws.headers[0].first, "Host");
  EXPECT_EQ(ws.headers[0].second, std::vector<std::string>{"edge.example"});

  const auto& grpc_node = As<VlessOutbound>(o.outbounds[2]);
  EXPECT_EQ(grpc_node.server_port, 8443);
  EXPECT_EQ(std::get<GrpcTransport>(grpc_node.transport).service_name, "svc");

  const auto& ss = As<ShadowsocksOutbound>(o.outbounds[3]);
  EXPECT_EQ(ss.method, "2022-blake3-aes-128-gcm");
  EXPECT_EQ(ss.password, "c3GsxBPrj0agqwX=");
  EXPECT_EQ(ss.detour, "node-3-stls");
  // A shadowsocks node that reaches its server through a detour has no server of its own, and the
  // missing server and port are accepted as empty and zero.
  EXPECT_EQ(ss.server, "");
  EXPECT_EQ(ss.server_port, 0);

  const auto& stls = As<ShadowTlsOutbound>(o.outbounds[4]);
  EXPECT_EQ(o.outbounds[4].tag, "node-3-stls");
  EXPECT_EQ(stls.version, 3u);
  EXPECT_EQ(stls.password, "stls-pw");
  EXPECT_EQ(stls.tls.server_name, "www.cover.example");
  EXPECT_EQ(stls.tls.utls.fingerprint, "safari");

  const auto& anytls = As<AnyTlsOutbound>(o.outbounds[5]);
  EXPECT_EQ(anytls.server, "2001:db8::4");
  EXPECT_EQ(anytls.password, "any-pw");
  EXPECT_EQ(anytls.tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // An absent certificate list decodes to an empty vector, in contrast with the one-element list
  // given to the trojan node below.
  EXPECT_TRUE(anytls.tls.certificate.empty());

  const auto& trojan = As<TrojanOutbound>(o.outbounds[6]);
  EXPECT_EQ(trojan.password, "tj-pw");
  EXPECT_EQ(trojan.tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_EQ(trojan.tls.certificate.size(), 1u);
  EXPECT_EQ(trojan.tls.certificate[0],
            "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");

  const auto& auto_group = As<UrlTestOutbound>(o.outbounds[7]);
  EXPECT_EQ(o.outbounds[7].tag, "auto");
  EXPECT_EQ(auto_group.outbounds.size(), 6u);
  EXPECT_EQ(auto_group.url, "https://probe.example/generate_204");
  EXPECT_EQ(auto_group.interval, 3min);
  EXPECT_EQ(auto_group.idle_timeout, 0s);  // absent: the default applies later
  // An absent tolerance stays 0, like idle_timeout above.
  EXPECT_EQ(auto_group.tolerance, 0);

  const auto& select = As<SelectorOutbound>(o.outbounds[8]);
  EXPECT_EQ(select.outbounds.back(), "auto");
  EXPECT_EQ(select.default_tag, "node-1");
  EXPECT_TRUE(select.interrupt_exist_connections);
  // Called only for the check inside As that the last outbound decoded as the direct kind.
  As<DirectOutbound>(o.outbounds[9]);

  // The route's "final" key lands in final_outbound.
  EXPECT_EQ(o.route.final_outbound, "select");
  EXPECT_FALSE(o.route.auto_detect_interface);
  ASSERT_EQ(o.route.rules.size(), 2u);
  const RouteRule& http = o.route.rules[0];
  EXPECT_EQ(http.action, RuleAction::kRoute);
  EXPECT_EQ(http.domain, (std::vector<std::string>{"veln", "tarsk"}));
  EXPECT_EQ(http.domain_suffix, (std::vector<std::string>{".veln", ".tarsk"}));
  EXPECT_EQ(http.port, std::vector<std::uint16_t>{80});
  EXPECT_EQ(http.outbound, "direct");
  EXPECT_EQ(http.override_address, "127.0.0.1");
  EXPECT_EQ(http.override_port, 18080);
  EXPECT_EQ(o.route.rules[1].override_port, 18443);

  // No "dns" or "experimental" section leaves both at their defaults: no servers and the cache
  // file off.
  EXPECT_TRUE(o.dns.servers.empty());
  EXPECT_FALSE(o.experimental.cache_file.enabled);
}

// What a front-end with TUN, split tunnelling, a log file and a cache file gets written.
TEST(ParseTest, TunDocument) {
  // route.final names "select", which this document never defines; the reference is accepted
  // because references between options are checked in a later phase.
  base::Result<Options> parsed = Parse(R"({
    "log": {"level": "info", "output": "/var/log/veln.log", "timestamp": true},
    "inbounds": [
      {"type": "mixed", "tag": "socks-in", "listen": "::1", "listen_port": 1080},
      {"type": "tun", "tag": "tun-in", "address": ["172.18.0.1/30", "fdfe:dcba:9876::1/126"],
       "auto_route": true, "strict_route": true, "stack": "gvisor", "interface_name": "veln-tun",
       "exclude_package": ["com.example.app"]}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {
      "final": "select", "auto_detect_interface": true,
      "default_domain_resolver": {"server": "local"},
      "rules": [
        {"action": "sniff", "inbound": ["tun-in"]},
        {"ip_cidr": ["127.0.0.1/32"], "port": [5533], "action": "route", "outbound": "select"},
        {"protocol": "dns", "action": "hijack-dns"},
        {"action": "route", "outbound": "direct", "domain_suffix": ["example.org"],
         "ip_cidr": ["10.0.0.0/8", "2001:db8::1/128"], "invert": true},
        {"process_name": ["firefox"], "action": "route", "outbound": "direct"}]},
    "dns": {
      "servers": [{"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15",
                   "inet6_range": "fc00::/18"},
                  {"type": "local", "tag": "local"}],
      "final": "local", "strategy": "ipv4_only", "independent_cache": true,
      "rules": [{"domain_suffix": ["example.org"], "action": "route", "server": "fake", "rewrite_ttl": 1},
                {"query_type": ["A", "AAAA"], "server": "local"}]},
    "experimental": {"cache_file": {"enabled": true, "path": "/var/lib/veln/cache.db", "store_fakeip": true}}
  })");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const Options& o = *parsed;

  EXPECT_EQ(o.log.output, "/var/log/veln.log");
  EXPECT_TRUE(o.log.timestamp);
  EXPECT_EQ(std::get<MixedInbound>(o.inbounds[0].options).listen, Ip("::1"));
  const auto& tun = std::get<TunInbound>(o.inbounds[1].options);
  // TUN addresses are parsed into address-plus-length prefixes for both IPv4 and IPv6, unlike
  // route rule ip_cidr entries, which stay strings.
  EXPECT_EQ(tun.address,
            (std::vector<Prefix>{{Ip("172.18.0.1"), 30}, {Ip("fdfe:dcba:9876::1"), 126}}));
  EXPECT_TRUE(tun.auto_route);
  EXPECT_TRUE(tun.strict_route);
  EXPECT_EQ(tun.stack, "gvisor");
  EXPECT_EQ(tun.interface_name, "veln-tun");
  EXPECT_EQ(tun.exclude_package, std::vector<std::string>{"com.example.app"});

  EXPECT_TRUE(o.route.auto_detect_interface);
  EXPECT_EQ(o.route.default_domain_resolver.server, "local");
  ASSERT_EQ(o.route.rules.size(), 5u);
  EXPECT_EQ(o.route.rules[0].action, RuleAction::kSniff);
  EXPECT_EQ(o.route.rules[0].inbound, std::vector<std::string>{"tun-in"});
  EXPECT_EQ(o.route.rules[1].ip_cidr, std::vector<std::string>{"127.0.0.1/32"});
  EXPECT_EQ(o.route.rules[1].port, std::vector<std::uint16_t>{5533});
  // The "hijack-dns" action name maps to kHijackDns.
  EXPECT_EQ(o.route.rules[2].action, RuleAction::kHijackDns);
  EXPECT_EQ(o.route.rules[2].protocol, std::vector<std::string>{"dns"});
  EXPECT_TRUE(o.route.rules[3].invert);
  EXPECT_EQ(o.route.rules[3].ip_cidr.size(), 2u);
  EXPECT_EQ(o.route.rules[4].process_name, std::vector<std::string>{"firefox"});

  ASSERT_EQ(o.dns.servers.size(), 2u);
  const auto& fake = std::get<FakeIpDnsServer>(o.dns.servers[0].options);
  // The fake-IP ranges are parsed into prefixes, like the TUN addresses.
  EXPECT_EQ(fake.inet4_range, (Prefix{Ip("198.18.0.0"), 15}));
  EXPECT_EQ(fake.inet6_range, (Prefix{Ip("fc00::"), 18}));
  EXPECT_TRUE(std::holds_alternative<LocalDnsServer>(o.dns.servers[1].options));
  EXPECT_EQ(o.dns.final_server, "local");
  EXPECT_EQ(o.dns.strategy, DomainStrategy::kIpv4Only);
  EXPECT_TRUE(o.dns.independent_cache);
  ASSERT_EQ(o.dns.rules.size(), 2u);
  // A DNS rule's server and rewrite_ttl are decoded into its route part.
  EXPECT_EQ(o.dns.rules[0].route.server, "fake");
  EXPECT_EQ(o.dns.rules[0].route.rewrite_ttl, 1u);
  // Query type names become DNS type codes: A is 1 and AAAA is 28. This rule has no "action" but
  // still carries its server in route.
  EXPECT_EQ(o.dns.rules[1].query_type, (std::vector<std::uint16_t>{1, 28}));
  // A rule without rewrite_ttl keeps the empty optional rather than 0.
  EXPECT_EQ(o.dns.rules[1].route.rewrite_ttl, std::nullopt);

  EXPECT_TRUE(o.experimental.cache_file.enabled);
  EXPECT_EQ(o.experimental.cache_file.path, "/var/lib/veln/cache.db");
  EXPECT_TRUE(o.experimental.cache_file.store_fakeip);
}

// Each case must fail with exactly the given message, so any change to message wording or to the
// order in which problems are found shows up here.
TEST(ParseTest, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The first two cases hold the same faulty third element; the first also has an untyped first
  // element, and its error names only outbounds[0], so elements are checked in order and the first
  // problem found is the one reported. Most messages carry the JSON path of the offending element;
  // duplicate tags, an unknown top-level member and a non-object root carry none.
  const Case kCases[] = {
      {R"({"outbounds": [{}, {}, {"type": "vless", "tls": {"utls": {"fingerprnt": "chrome"}}}]})",
       "outbounds[0]: missing outbound type"},
      {R"({"outbounds": [{"type": "direct"}, {"type": "direct", "tag": "x"},
                         {"type": "vless", "tls": {"utls": {"fingerprnt": "chrome"}}}]})",
       R"(outbounds[2].tls.utls: unknown field "fingerprnt")"},
      {R"({"outbounds": [{"type": "direct"}, {"type": "direct", "tag": "a"}, {"type": "direct", "tag": "b"},
                         {"type": "direct", "tag": "c"}, {"type": "vmes"}]})",
       "outbounds[4]: unknown outbound type: vmes"},
      {R"({"inbounds": [{"type": "mixed", "listen_port": "1080"}]})",
       "inbounds[0].listen_port: expected an integer 0-65535"},
      {R"({"inbounds": [{"type": "mixed", "listen_port": 65536}]})",
       "inbounds[0].listen_port: expected an integer 0-65535"},
      {R"({"inbounds": [{"type": "mixed", "listen_port": -1}]})",
       "inbounds[0].listen_port: expected an integer 0-65535"},
      {R"({"inbounds": [{"type": "mixed", "listen_port": 1080.5}]})",
       "inbounds[0].listen_port: expected an integer 0-65535"},
      {R"({"inbounds": [{"type": "mixed", "listen": "localhost"}]})",
       R"(inbounds[0].listen: invalid IP address: "localhost")"},
      {R"({"inbounds": [{"type": "mixed", "users": []}]})",
       R"(inbounds[0]: unknown field "users")"},
      {R"({"inbounds": [{"type": "tun", "address": ["172.18.0.1/33"]}]})",
       R"(inbounds[0].address[0]: invalid prefix: "172.18.0.1/33")"},
      {R"({"outbounds": [{"type": "direct", "tag": "node-1"}, {"type": "direct", "tag": "node-1"}]})",
       "duplicate outbound tag: node-1"},
      {R"({"outbounds": [{"type": "direct"}, {"type": "direct", "tag": "0"}]})",
       "duplicate outbound tag: 0"},
      {R"({"inbounds": [{"type": "mixed", "tag": "in"}, {"type": "tun", "tag": "in"}]})",
       "duplicate inbound tag: in"},
      {R"({"dns": {"servers": [{"type": "local", "tag": "l"}, {"type": "local", "tag": "l"}]}})",
       "duplicate dns server tag: l"},
      {R"({"route": {"rules": [{"outbound": "a"}, {"action": "sniffing"}]}})",
       "route.rules[1]: unknown rule action: sniffing"},
      {R"({"route": {"rules": [{"action": "sniff", "outbound": "direct"}]}})",
       R"(route.rules[0]: unknown field "outbound")"},
      {R"({"route": {"rules": [{"action": "hijack-dns", "override_port": 53}]}})",
       R"(route.rules[0]: unknown field "override_port")"},
      {R"({"route": {"rules": [{"port": [80, 70000]}]}})",
       "route.rules[0].port[1]: expected an integer 0-65535"},
      {R"({"route": {"rules": [{"action": "sniff", "timeout": "300"}]}})",
       R"(route.rules[0].timeout: invalid duration: "300")"},
      {R"({"route": {"rules": [{"domain": ["a", 1]}]}})",
       "route.rules[0].domain[1]: expected a string"},
      {R"({"route": {"rules": [{"invert": "true"}]}})",
       "route.rules[0].invert: expected a boolean"},
      {R"({"route": {"rules": {"outbound": "a"}}})", "route.rules: expected a list"},
      {R"({"route": {"default_domain_resolver": {"server": "local", "strategy": "ipv4"}}})",
       R"(route.default_domain_resolver.strategy: unknown domain strategy: ipv4)"},
      {R"({"outbounds": [{"type": "urltest", "interval": "3x"}]})",
       R"(outbounds[0].interval: invalid duration: "3x")"},
      {R"({"outbounds": [{"type": "urltest", "interval": 180}]})",
       "outbounds[0].interval: expected a duration string"},
      {R"({"outbounds": [{"type": "vless", "transport": {"type": "h3"}}]})",
       "outbounds[0].transport: unknown transport type: h3"},
      {R"({"outbounds": [{"type": "vless", "transport": {"type": "ws", "service_name": "x"}}]})",
       R"(outbounds[0].transport: unknown field "service_name")"},
      {R"({"outbounds": [{"type": "vless", "transport": {"type": "ws", "headers": {"Host": 1}}}]})",
       "outbounds[0].transport.headers.Host: expected a string"},
      {R"({"outbounds": [{"type": "trojan", "tls": {"enabled": true, "insecure": true}}]})",
       R"(outbounds[0].tls: unknown field "insecure")"},
      {R"({"outbounds": [{"type": "shadowsocks", "server_port": 8388, "plugin": "obfs"}]})",
       R"(outbounds[0]: unknown field "plugin")"},
      {R"({"outbounds": [{"type": "direct", "server": "x"}]})",
       R"(outbounds[0]: unknown field "server")"},
      {R"({"outbounds": {"type": "direct"}})", "outbounds: expected a list"},
      {R"({"outbounds": ["direct"]})", "outbounds[0]: expected an object"},
      {R"({"dns": {"servers": [{"type": "udp", "server": "1.1.1.1"}]}})",
       "dns.servers[0]: unknown dns server type: udp"},
      {R"({"dns": {"servers": [{"type": "fakeip", "inet4_range": "198.18.0.0"}]}})",
       R"(dns.servers[0].inet4_range: invalid prefix: "198.18.0.0")"},
      {R"({"dns": {"rules": [{"query_type": ["A", "AAA"]}]}})",
       "dns.rules[0].query_type[1]: unknown query type: AAA"},
      {R"({"dns": {"rules": [{"query_type": 65536}]}})",
       "dns.rules[0].query_type: expected an integer 0-65535"},
      {R"({"dns": {"rules": [{"action": "reject"}]}})",
       "dns.rules[0]: unknown rule action: reject"},
      {R"({"dns": {"strategy": "ipv4_first"}})",
       "dns.strategy: unknown domain strategy: ipv4_first"},
      {R"({"dns": {"rules": [{"server": "local", "outbound": "x"}]}})",
       R"(dns.rules[0]: unknown field "outbound")"},
      {R"({"experimental": {"cache_file": {"enabled": true, "keep_history": true}}})",
       R"(experimental.cache_file: unknown field "keep_history")"},
      {R"({"experimental": {"web_panel": {}}})", R"(experimental: unknown field "web_panel")"},
      {R"({"log": {"level": "warn", "colour": true}})", R"(log: unknown field "colour")"},
      {R"({"ntp": {"enabled": true}})", R"(unknown field "ntp")"},
      {R"([])", "expected an object"},
      {R"({"outbounds": [{"type": "vmes\u001b[31m"}]})",
       R"(outbounds[0]: unknown outbound type: "vmes\x1b[31m")"},
  };
  // ASSERT_FALSE stops the test at the first document that parses, since reading error() from a
  // success would be meaningless.
  for (const Case& c : kCases) {
    base::Result<Options> parsed = Parse(c.json);
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_EQ(parsed.error().message(), c.error) << c.json;
  }
  // Invalid JSON keeps the reader's own message.
  base::Result<Options> broken = Parse(R"({"log": )");
  ASSERT_FALSE(broken);
  // rfind with position 0 is a prefix test: it is 0 only when the message starts with "invalid
  // json", whatever reader detail follows.
  EXPECT_EQ(broken.error().message().rfind("invalid json", 0), 0u) << broken.error().message();
}

// Values checked when the engine is built or started pass the parse phase as written.
TEST(ParseTest, LaterPhaseValuesPassAsWritten) {
  // The document holds values that are wrong but only checked when the engine is built or started
  // (level name, UUID, flow, fingerprint, key, method, version, empty selector, dangling
  // references, a malformed ip_cidr); all of them must come through unchanged.
  base::Result<Options> parsed = Parse(R"({
    "log": {"level": "verbose"},
    "inbounds": [{"type": "tun", "stack": "quantum"}],
    "outbounds": [
      {"type": "vless", "uuid": "not-a-uuid", "flow": "xtls-rprx-direct",
       "tls": {"utls": {"fingerprint": "chrom"}, "reality": {"public_key": "!!", "short_id": "xyz"}}},
      {"type": "shadowsocks", "method": "rc4-md5"},
      {"type": "shadowtls", "version": 9},
      {"type": "selector", "outbounds": [], "default": "missing"}],
    "route": {"final": "nowhere", "rules": [{"ip_cidr": ["not a prefix"], "domain": [""]}, {}],
              "default_domain_resolver": "nobody"},
    "dns": {"final": "nobody", "rules": [{"server": ""}]}
  })");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->log.level, "verbose");
  EXPECT_EQ(As<VlessOutbound>(parsed->outbounds[0]).tls.utls.fingerprint, "chrom");
  EXPECT_EQ(As<ShadowTlsOutbound>(parsed->outbounds[2]).version, 9u);
  EXPECT_EQ(parsed->route.rules[0].ip_cidr, std::vector<std::string>{"not a prefix"});
  // A resolver given as a bare string is read as its server name, the same as {"server":
  // "nobody"}.
  EXPECT_EQ(parsed->route.default_domain_resolver.server, "nobody");
  // {} is a route rule without an outbound.
  EXPECT_EQ(parsed->route.rules[1].action, RuleAction::kRoute);
  // An empty rule object gets the default route action with an empty outbound.
  EXPECT_EQ(parsed->route.rules[1].outbound, "");
}

// Wherever a list is expected, a single scalar is accepted and becomes a one-element list;
// query_type lists may also mix names and numeric codes.
TEST(ParseTest, ListOrSingle) {
  base::Result<Options> parsed = Parse(R"({
    "inbounds": [{"type": "tun", "address": "10.0.0.1/30"}],
    "outbounds": [
      {"type": "selector", "tag": "s", "outbounds": "node-0"},
      {"type": "trojan", "tag": "t", "tls": {"alpn": "h2", "certificate": "PEM"}},
      {"type": "vless", "tag": "v",
       "transport": {"type": "ws", "headers": {"Host": "a.example", "X-Multi": ["1", "2"]}}}],
    "route": {"rules": [{"domain": "veln", "domain_suffix": ".veln", "port": 443, "inbound": "tun-in",
                         "protocol": "dns", "process_name": "curl", "ip_cidr": "10.0.0.0/8"},
                        {"action": "sniff", "sniffer": "tls", "timeout": "1s"}]},
    "dns": {"rules": [{"query_type": "HTTPS", "domain_suffix": "example.org"},
                      {"query_type": [1, "MX", 65]}]}
  })");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const Options& o = *parsed;
  EXPECT_EQ(std::get<TunInbound>(o.inbounds[0].options).address,
            (std::vector<Prefix>{{Ip("10.0.0.1"), 30}}));
  EXPECT_EQ(As<SelectorOutbound>(o.outbounds[0]).outbounds, std::vector<std::string>{"node-0"});
  EXPECT_EQ(As<TrojanOutbound>(o.outbounds[1]).tls.alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ(As<TrojanOutbound>(o.outbounds[1]).tls.certificate, std::vector<std::string>{"PEM"});
  const auto& ws = std::get<WsTransport>(As<VlessOutbound>(o.outbounds[2]).transport);
  ASSERT_EQ(ws.headers.size(), 2u);
  // Header entries keep document order, so index 1 is X-Multi, whose list value is kept as two
  // strings while Host's single string becomes a one-element list.
  EXPECT_EQ(ws.headers[1].second, (std::vector<std::string>{"1", "2"}));
  const RouteRule& r = o.route.rules[0];
  EXPECT_EQ(r.domain, std::vector<std::string>{"veln"});
  EXPECT_EQ(r.domain_suffix, std::vector<std::string>{".veln"});
  EXPECT_EQ(r.port, std::vector<std::uint16_t>{443});
  EXPECT_EQ(r.inbound, std::vector<std::string>{"tun-in"});
  EXPECT_EQ(r.protocol, std::vector<std::string>{"dns"});
  EXPECT_EQ(r.process_name, std::vector<std::string>{"curl"});
  EXPECT_EQ(r.ip_cidr, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(o.route.rules[1].sniffer, std::vector<std::string>{"tls"});
  // The duration string "1s" decodes to one second in sniff_timeout.
  EXPECT_EQ(o.route.rules[1].sniff_timeout, std::chrono::seconds(1));
  // A single query type name such as "HTTPS" becomes the list {65}.
  EXPECT_EQ(o.dns.rules[0].query_type, std::vector<std::uint16_t>{65});
  EXPECT_EQ(o.dns.rules[0].domain_suffix, std::vector<std::string>{"example.org"});
  // Numeric codes pass through unchanged, and "MX" becomes 15, so the list decodes to {1, 15, 65}.
  EXPECT_EQ(o.dns.rules[1].query_type, (std::vector<std::uint16_t>{1, 15, 65}));
}

// null, an empty string, an empty object and an absent key all decode to the same default value;
// rewrite_ttl is the one exception checked at the end.
TEST(ParseTest, AbsentNullAndZeroAreTheSame) {
  base::Result<Options> parsed = Parse(R"({
    "log": null,
    "inbounds": [{"type": "mixed", "listen": "", "listen_port": null}, {"type": "mixed", "tag": ""}],
    "outbounds": [{"type": "vless", "tls": null, "transport": {}, "flow": null},
                  {"type": "urltest", "interval": "", "outbounds": []},
                  {"type": "vless", "transport": {"type": ""}}],
    "route": {"rules": null, "default_domain_resolver": ""},
    "dns": {"rules": [{"rewrite_ttl": null}, {"rewrite_ttl": 0}]},
    "experimental": {}
  })");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const Options& o = *parsed;
  // A missing or empty tag is the list index.
  EXPECT_EQ(o.inbounds[0].tag, "0");
  // An explicit empty tag is replaced by the list index, the same as a missing tag.
  EXPECT_EQ(o.inbounds[1].tag, "1");
  EXPECT_EQ(o.outbounds[2].tag, "2");
  // An empty listen string leaves the optional address unset rather than being refused as an
  // invalid IP address.
  EXPECT_FALSE(std::get<MixedInbound>(o.inbounds[0].options).listen.has_value());
  const auto& v = As<VlessOutbound>(o.outbounds[0]);
  EXPECT_FALSE(v.tls.enabled);
  // "tls": null leaves TLS disabled, and an empty transport object decodes to no transport.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(v.transport));
  // A transport whose type is the empty string also decodes to no transport instead of being
  // refused as an unknown type.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(As<VlessOutbound>(o.outbounds[2]).transport));
  // An empty interval string decodes to a zero duration rather than an invalid-duration error.
  EXPECT_EQ(As<UrlTestOutbound>(o.outbounds[1]).interval, Duration{0});
  EXPECT_TRUE(o.route.rules.empty());
  // An empty string for the resolver gives an empty server name, just as a non-empty string gives
  // that name.
  EXPECT_EQ(o.route.default_domain_resolver.server, "");
  // rewrite_ttl is the one key whose presence with 0 differs from absence.
  EXPECT_EQ(o.dns.rules[0].route.rewrite_ttl, std::nullopt);
  // rewrite_ttl 0 is kept as an engaged 0, while null in the rule before it leaves the optional
  // empty.
  EXPECT_EQ(o.dns.rules[1].route.rewrite_ttl, 0u);
}

// Parse with an explicit registry uses only the decoders added to it, so a type known to the
// builtin registry but not added here is refused.
TEST(ParseTest, DecodersComeFromTheGivenRegistry) {
  Registry registry;
  // The decoder receives the registry, a reader over the element's object, and the Outbound to
  // fill; it must set out.options itself.
  registry.AddOutbound("direct", [](const Registry&, ObjectReader& r, Outbound& out) {
    std::string note;
    // The decoder reads "note" through the reader, and with this decoder the document's "note"
    // member is accepted, whereas the builtin direct decoder refuses extra members such as
    // "server".
    r.String("note", note);
    out.options = DirectOutbound{};
  });
  base::Result<Options> parsed =
      Parse(registry, R"({"outbounds": [{"type": "direct", "note": "x"}]})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  base::Result<Options> unknown = Parse(registry, R"({"outbounds": [{"type": "vless"}]})");
  ASSERT_FALSE(unknown);
  // The refusal uses the same message and path as for an unknown type name under the builtin
  // registry.
  EXPECT_EQ(unknown.error().message(), "outbounds[0]: unknown outbound type: vless");
}

}  // namespace
}  // namespace engine::option
