/*
 * Tests BuildClientConfig by building documents from one fully populated node and comparing the
 * result, or parts of it, against expected JSON text. Small readers pull members, outbounds, route
 * rules and tag lists out of the produced value tree, so most tests can check one part of the
 * document. Whole-tree comparisons go through ExpectJson, which parses the expected text and
 * writes both trees with the same indented writer; member order therefore counts as well as
 * content. Table-driven tests name each case with SCOPED_TRACE so a failure points at its row.
 */
#include "engineconf/config.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "platform/json/json.h"

namespace engineconf {
namespace {

namespace json = platform::json;
using bundle::NodeEntry;

// Every field set to a value of its own, so that a field copied into the wrong key shows.
NodeEntry Node(std::string transport) {
  // Only TLSCert and Host are left empty, so the certificate-less and Host-less paths are the
  // defaults; cases that need them set them through With. Trojan and AnyTLS both read Password,
  // which is why both expect the same password value.
  return NodeEntry{.ID = "id-1",
                   .Transport = std::move(transport),
                   .Addr = "n.example",
                   .Port = 8443,
                   .UUID = "uuid-1",
                   .SNI = "sni.example",
                   .Pubkey = "pubkey-1",
                   .ShortID = "ab12",
                   .Flow = "xtls-rprx-vision",
                   .Fingerprint = "firefox",
                   .Path = "/tunnel",
                   .SsMethod = "2022-blake3-aes-128-gcm",
                   .SsPassword = "ss-secret",
                   .StlsPassword = "stls-secret",
                   .Password = "trojan-secret",
                   .Country = "de"};
}

// EXPECT rather than ASSERT, since an ASSERT cannot return from a function that yields a value; on
// failure a default value is returned so the test goes on and its later checks report as well.
json::Value Build(const std::vector<NodeEntry>& nodes, const Options& options = {}) {
  base::Result<json::Value> doc = BuildClientConfig(nodes, options);
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return doc ? *doc : json::Value();
}

// Both sides of every whole-tree comparison pass through this one writer, so the spacing of the
// expected text is irrelevant and only structure, values and member order decide.
std::string Indented(const json::Value& v) { return json::Write(v, {.indent = 2}); }

// Compares member order too, which is what makes the indented document read as written.
void ExpectJson(const json::Value& actual, const std::string& expected) {
  // The expected text is parsed rather than compared as written, so its spacing and line breaks do
  // not matter.
  base::Result<json::Value> want = json::Parse(expected);
  // An ASSERT in a void helper ends only the helper; malformed expected text is reported as a
  // failure instead of being compared.
  ASSERT_TRUE(want.has_value()) << want.error().message();
  EXPECT_EQ(Indented(actual), Indented(*want));
}

// An absent key yields a reference to one static null value, shared by every call, so chained
// lookups such as Member(Member(doc, "dns"), "rules") need no null checks and the reference
// outlives the call.
const json::Value& Member(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  const json::Value* m = v.Find(key);
  return m != nullptr ? *m : kNull;
}

// The node outbounds of a document: everything before the "auto" group.
json::Value NodeOutbounds(const json::Value& doc) {
  // Relies on the builder placing every node outbound, shadowtls detours included, before the
  // "auto" group; the copy stops at the first outbound tagged "auto".
  json::Array out;
  for (const json::Value& ob : Member(doc, "outbounds").as_array()) {
    if (Member(ob, "tag") == json::Value::String("auto")) break;
    out.push_back(ob);
  }
  return json::Value::MakeArray(std::move(out));
}

// Accepts either a list of tag strings (a group's members) or a list of objects (the outbounds),
// taking the "tag" member of each object.
std::vector<std::string> Tags(const json::Value& list) {
  std::vector<std::string> tags;
  for (const json::Value& v : list.as_array()) {
    tags.push_back(v.is_string() ? v.as_string() : Member(v, "tag").as_string());
  }
  return tags;
}

// A linear search by tag; with the node, group and direct tags all distinct, the first match is
// the only one.
const json::Value& Outbound(const json::Value& doc, std::string_view tag) {
  for (const json::Value& ob : Member(doc, "outbounds").as_array()) {
    if (Member(ob, "tag").as_string() == tag) return ob;
  }
  // A nonfatal failure, so the caller's further checks still run, against the shared null value.
  ADD_FAILURE() << "no outbound " << tag;
  static const json::Value kNull;
  return kNull;
}

// A copy of the route rules, so that the document may be a temporary.
json::Array Rules(const json::Value& doc) {
  const json::Value* rules = Member(doc, "route").Find("rules");
  // A document without a "rules" key, which the builder produces when no rule applies, yields an
  // empty list, so size checks work without a null test.
  return rules != nullptr ? rules->as_array() : json::Array{};
}

// The compact writer puts no spaces between tokens, which is why the tests that compare this text
// write their expectations without spaces; "(none)" marks an absent rules key.
std::string RouteRules(const json::Value& doc) {
  const json::Value* rules = Member(doc, "route").Find("rules");
  return rules != nullptr ? json::Write(*rules) : "(none)";
}

// Checks the error kind and its message text, so a reworded message fails here too.
TEST(BuildClientConfigTest, EmptyNodeListIsTheOnlyError) {
  base::Result<json::Value> doc = BuildClientConfig({}, Options{});
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().Is(ErrNoNodes));
  EXPECT_EQ(doc.error().message(), "at least one node is required");
}

// The command-line flow without alt-TLS: only Listen, ListenPort and DefaultTag may be set, and
// here none is.
TEST(BuildClientConfigTest, OneNodeZeroOptionsIsTheWholeDocument) {
  // Every option at its zero value: the defaults fill the listen address, port, probe URL and
  // interval; there are no rules, so "route" holds only "final", and neither "dns" nor
  // "experimental" appears.
  NodeEntry node = Node("vless-reality");
  ExpectJson(Build({node}), R"({
    "log": {"level": "warn"},
    "inbounds": [
      {"type": "mixed", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 1080}
    ],
    "outbounds": [
      {"type": "vless", "tag": "node-0", "server": "n.example", "server_port": 8443,
       "uuid": "uuid-1", "flow": "xtls-rprx-vision",
       "tls": {"enabled": true, "server_name": "sni.example",
               "utls": {"enabled": true, "fingerprint": "firefox"},
               "reality": {"enabled": true, "public_key": "pubkey-1", "short_id": "ab12"}}},
      {"type": "urltest", "tag": "auto", "outbounds": ["node-0"],
       "url": "https://www.gstatic.com/generate_204", "interval": "3m"},
      {"type": "selector", "tag": "select", "outbounds": ["node-0", "auto"], "default": "auto",
       "interrupt_exist_connections": true}
    ],
    "route": {"final": "select"}
  })");
}

// Every defaulted option is set; LogOutput and CacheFile are set too, so the info-level log and
// the cache block appear.
TEST(BuildClientConfigTest, GivenOptionsReplaceTheDefaults) {
  Options o{.Listen = "::1",
            .ListenPort = 2080,
            .URLTestURL = "https://probe.example/204",
            .URLTestInterval = "90s",
            .DefaultTag = "node-1",
            .LogOutput = "/var/log/engine.log",
            .CacheFile = "/var/cache/engine.db"};
  // Two nodes with the empty transport get the REALITY form, and the second one makes DefaultTag
  // "node-1" name a real member.
  json::Value doc = Build({Node(""), Node("")}, o);
  ExpectJson(Member(doc, "inbounds"),
             R"([{"type": "mixed", "tag": "socks-in", "listen": "::1", "listen_port": 2080}])");
  ExpectJson(Member(doc, "log"),
             R"({"level": "info", "output": "/var/log/engine.log", "timestamp": true})");
  ExpectJson(Member(doc, "experimental"),
             R"({"cache_file": {"enabled": true, "path": "/var/cache/engine.db",
                                "store_fakeip": true}})");
  ExpectJson(Outbound(doc, "auto"), R"({"type": "urltest", "tag": "auto",
      "outbounds": ["node-0", "node-1"], "url": "https://probe.example/204", "interval": "90s"})");
  // The default changes; the member list does not.
  ExpectJson(Outbound(doc, "select"), R"({"type": "selector", "tag": "select",
      "outbounds": ["node-0", "node-1", "auto"], "default": "node-1",
      "interrupt_exist_connections": true})");
  EXPECT_EQ(Tags(Member(doc, "outbounds")),
            (std::vector<std::string>{"node-0", "node-1", "auto", "select"}));
  // TUN is off, so no DNS block is added, whatever else is set.
  EXPECT_EQ(doc.Find("dns"), nullptr);
}

// A two-outbound node: the detour follows its shadowsocks outbound, and only the node's own tag
// joins the groups.
TEST(BuildClientConfigTest, ShadowTLSNodeAddsItsDetourButNotAsGroupMember) {
  // The detour sits directly after its shadowsocks outbound and before "node-2", while the groups
  // list only "node-0" to "node-2".
  json::Value doc = Build({Node("trojan"), Node("ss-shadowtls"), Node("anytls")});
  EXPECT_EQ(
      Tags(Member(doc, "outbounds")),
      (std::vector<std::string>{"node-0", "node-1", "node-1-stls", "node-2", "auto", "select"}));
  EXPECT_EQ(Tags(Member(Outbound(doc, "auto"), "outbounds")),
            (std::vector<std::string>{"node-0", "node-1", "node-2"}));
  EXPECT_EQ(Tags(Member(Outbound(doc, "select"), "outbounds")),
            (std::vector<std::string>{"node-0", "node-1", "node-2", "auto"}));
}

// One row of the outbound table: a node, and the outbound list that node alone should produce.
struct OutboundCase {
  std::string name;
  NodeEntry node;
  std::string expected;  // the node's outbound list
};

// Takes the node by value and edits the copy; the tests pass captureless lambdas, which convert to
// this function pointer.
NodeEntry With(NodeEntry n, void (*edit)(NodeEntry&)) {
  edit(n);
  return n;
}

// The REALITY form of Node, shared by the rows whose transport is missing, unknown or differs only
// in case.
constexpr const char* kReality = R"([{"type": "vless", "tag": "node-0", "server": "n.example",
    "server_port": 8443, "uuid": "uuid-1", "flow": "xtls-rprx-vision",
    "tls": {"enabled": true, "server_name": "sni.example",
            "utls": {"enabled": true, "fingerprint": "firefox"},
            "reality": {"enabled": true, "public_key": "pubkey-1", "short_id": "ab12"}}}])";

// One node per build, so each row's tags are "node-0" and, for shadowtls, "node-0-stls".
TEST(OutboundTest, EachTransportHasItsForm) {
  // "Trojan" falls to the REALITY form because transports are compared exactly; the last row shows
  // that empty fields are written as empty strings rather than defaulted.
  const std::vector<OutboundCase> cases = {
      {"reality", Node("vless-reality"), kReality},
      {"empty transport", Node(""), kReality},
      {"unknown transport", Node("vmess"), kReality},
      {"transport compared exactly", Node("Trojan"), kReality},
      {"trojan without certificate", Node("trojan"),
       R"([{"type": "trojan", "tag": "node-0", "server": "n.example", "server_port": 8443,
            "password": "trojan-secret",
            "tls": {"enabled": true, "server_name": "sni.example",
                    "utls": {"enabled": true, "fingerprint": "firefox"},
                    "alpn": ["h2", "http/1.1"]}}])"},
      {"trojan with certificate",
       With(Node("trojan"), [](NodeEntry& n) { n.TLSCert = "-----BEGIN CERTIFICATE-----\nAA\n"; }),
       R"([{"type": "trojan", "tag": "node-0", "server": "n.example", "server_port": 8443,
            "password": "trojan-secret",
            "tls": {"enabled": true, "server_name": "sni.example",
                    "utls": {"enabled": true, "fingerprint": "firefox"},
                    "alpn": ["h2", "http/1.1"],
                    "certificate": ["-----BEGIN CERTIFICATE-----\nAA\n"]}}])"},
      {"anytls", With(Node("anytls"), [](NodeEntry& n) { n.TLSCert = "PEM"; }),
       R"([{"type": "anytls", "tag": "node-0", "server": "n.example", "server_port": 8443,
            "password": "trojan-secret",
            "tls": {"enabled": true, "server_name": "sni.example",
                    "utls": {"enabled": true, "fingerprint": "firefox"},
                    "alpn": ["h2", "http/1.1"], "certificate": ["PEM"]}}])"},
      {"ws without host sends the sni as Host", Node("vless-ws"),
       R"([{"type": "vless", "tag": "node-0", "server": "n.example", "server_port": 8443,
            "uuid": "uuid-1",
            "tls": {"enabled": true, "server_name": "sni.example",
                    "utls": {"enabled": true, "fingerprint": "firefox"}},
            "transport": {"type": "ws", "path": "/tunnel",
                          "headers": {"Host": "sni.example"}}}])"},
      {"ws with host", With(Node("vless-ws"), [](NodeEntry& n) { n.Host = "cdn.example"; }),
       R"([{"type": "vless", "tag": "node-0", "server": "n.example", "server_port": 8443,
            "uuid": "uuid-1",
            "tls": {"enabled": true, "server_name": "sni.example",
                    "utls": {"enabled": true, "fingerprint": "firefox"}},
            "transport": {"type": "ws", "path": "/tunnel",
                          "headers": {"Host": "cdn.example"}}}])"},
      {"grpc ignores host", With(Node("vless-grpc"), [](NodeEntry& n) { n.Host = "cdn.example"; }),
       R"([{"type": "vless", "tag": "node-0", "server": "n.example", "server_port": 8443,
            "uuid": "uuid-1",
            "tls": {"enabled": true, "server_name": "sni.example",
                    "utls": {"enabled": true, "fingerprint": "firefox"}},
            "transport": {"type": "grpc", "service_name": "/tunnel"}}])"},
      {"shadowsocks over shadowtls", Node("ss-shadowtls"),
       R"([{"type": "shadowsocks", "tag": "node-0", "method": "2022-blake3-aes-128-gcm",
            "password": "ss-secret", "detour": "node-0-stls"},
           {"type": "shadowtls", "tag": "node-0-stls", "server": "n.example",
            "server_port": 8443, "version": 3, "password": "stls-secret",
            "tls": {"enabled": true, "server_name": "sni.example",
                    "utls": {"enabled": true, "fingerprint": "firefox"}}}])"},
      {"empty values are copied, not defaulted",
       With(Node("vless-reality"), [](NodeEntry& n) { n.Fingerprint = n.Flow = n.ShortID = ""; }),
       R"([{"type": "vless", "tag": "node-0", "server": "n.example", "server_port": 8443,
            "uuid": "uuid-1", "flow": "",
            "tls": {"enabled": true, "server_name": "sni.example",
                    "utls": {"enabled": true, "fingerprint": ""},
                    "reality": {"enabled": true, "public_key": "pubkey-1", "short_id": ""}}}])"},
  };
  for (const OutboundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // NodeOutbounds drops the two groups, so each expectation holds only the node's own outbounds.
    ExpectJson(NodeOutbounds(Build({c.node})), c.expected);
  }
}

// Four WebSocket nodes come first so the shadowtls node gets index 4; its detour tag must be built
// from that index, "node-4-stls".
TEST(OutboundTest, DetourTagFollowsTheNodeIndex) {
  std::vector<NodeEntry> nodes(4, Node("vless-ws"));
  nodes.push_back(Node("ss-shadowtls"));
  json::Value doc = Build(nodes);
  EXPECT_EQ(Member(Outbound(doc, "node-4"), "detour").as_string(), "node-4-stls");
  EXPECT_EQ(Member(Outbound(doc, "node-4-stls"), "type").as_string(), "shadowtls");
}

// Enabled, a non-empty Address and a positive HTTPPort make the bridge active; the positive
// HTTPSPort adds the port-443 rule, and ResolverAddr is a literal IPv4 with a port, so TUN builds
// add an exemption. Zones stay empty, so the built-in zones apply.
AltTLSBridge Bridge() {
  return AltTLSBridge{.Enabled = true,
                      .Address = "127.0.0.1",
                      .HTTPPort = 41080,
                      .HTTPSPort = 41443,
                      .ResolverAddr = "127.0.0.1:5533"};
}

// The `up` flow with alt-TLS on: the zones' web traffic is redirected to the two listeners, and
// no exemption is made outside TUN mode.
TEST(AltTLSTest, BridgeRedirectsBothPortsOfTheBuiltInZones) {
  // Without TUN there is no sniff, exemption or hijack rule, so the two redirects are the whole
  // rule list; the direct outbound is appended after "select".
  json::Value doc = Build({Node("")}, {.AltTLS = Bridge()});
  ExpectJson(Member(doc, "route"), R"({"final": "select", "rules": [
      {"domain": ["veln", "tarsk"], "domain_suffix": [".veln", ".tarsk"], "port": [80],
       "action": "route", "outbound": "direct", "override_address": "127.0.0.1",
       "override_port": 41080},
      {"domain": ["veln", "tarsk"], "domain_suffix": [".veln", ".tarsk"], "port": [443],
       "action": "route", "outbound": "direct", "override_address": "127.0.0.1",
       "override_port": 41443}]})");
  EXPECT_EQ(Tags(Member(doc, "outbounds")),
            (std::vector<std::string>{"node-0", "auto", "select", "direct"}));
  ExpectJson(Outbound(doc, "direct"), R"({"type": "direct", "tag": "direct"})");
}

// HTTPSPort 0 fails the greater-than-zero test, so only the port-80 redirect is built.
TEST(AltTLSTest, NoHTTPSPortMeansOnlyThePort80Rule) {
  AltTLSBridge b = Bridge();
  b.HTTPSPort = 0;
  json::Value doc = Build({Node("")}, {.AltTLS = b});
  const json::Array rules = Rules(doc);
  ASSERT_EQ(rules.size(), 1u);
  ExpectJson(Member(rules[0], "port"), "[80]");
}

// Rows, traced through NormaliseZone: " .Shop.VELN \t" trims, lower-cases and loses its dot to
// "shop.veln" while the blanks drop out; "..b" loses only one dot, giving domain ".b" and suffix
// "..b"; " " and "." both end up empty, so the built-in zones return.
TEST(AltTLSTest, ZonesAreNormalised) {
  struct Case {
    std::vector<std::string> zones;
    std::string domain;
    std::string domain_suffix;
  };
  const std::vector<Case> cases = {
      {{" .Shop.VELN \t", "", "  "}, R"(["shop.veln"])", R"([".shop.veln"])"},
      {{"a", "..b"}, R"(["a", ".b"])", R"([".a", "..b"])"},
      // A list with nothing usable falls back to the built-in zones: empty name lists would
      // redirect every port-80 connection to the bridge.
      {{" ", "."}, R"(["veln", "tarsk"])", R"([".veln", ".tarsk"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.zones));
    AltTLSBridge b = Bridge();
    b.Zones = c.zones;
    const json::Array rules = Rules(Build({Node("")}, {.AltTLS = b}));
    // Both the port-80 and the port-443 rule carry the same normalised zones, so each is checked.
    ASSERT_EQ(rules.size(), 2u);
    for (const json::Value& rule : rules) {
      ExpectJson(Member(rule, "domain"), c.domain);
      ExpectJson(Member(rule, "domain_suffix"), c.domain_suffix);
    }
  }
}

// Each variant fails one condition of an active bridge: disabled, empty address, HTTPPort 0, and
// HTTPPort -1, which the greater-than-zero test also rejects. The exemption is checked after
// activity, so even in TUN mode only sniff and hijack remain and no direct outbound is added.
TEST(AltTLSTest, InactiveBridgeAddsNothingEvenInTUNMode) {
  AltTLSBridge disabled = Bridge();
  disabled.Enabled = false;
  AltTLSBridge no_address = Bridge();
  no_address.Address = "";
  AltTLSBridge no_http_port = Bridge();
  no_http_port.HTTPPort = 0;
  AltTLSBridge negative_http_port = Bridge();
  negative_http_port.HTTPPort = -1;
  for (const AltTLSBridge& b : {disabled, no_address, no_http_port, negative_http_port}) {
    json::Value doc = Build({Node("")}, {.TUN = true, .AltTLS = b});
    EXPECT_EQ(RouteRules(doc), R"([{"action":"sniff","inbound":["tun-in"]},)"
                               R"({"protocol":"dns","action":"hijack-dns"}])");
    EXPECT_EQ(Tags(Member(doc, "outbounds")),
              (std::vector<std::string>{"node-0", "auto", "select"}));
  }
}

// The exemption needs an IP literal host and a non-zero port; names, port 0, missing or
// non-numeric ports, an unbracketed IPv6 with port, a leading-zero IPv4 octet and the empty
// address all leave it out, as the rows below expect.
TEST(AltTLSTest, PinLookupExemptionNeedsALiteralAddressAndPort) {
  struct Case {
    std::string resolver;
    std::optional<std::string> ip_cidr;  // nullopt: no exemption rule
    std::string port;
  };
  // The IPv6 rows show canonical text from inet_ntop: "2001:DB8:0:0::1" becomes "2001:db8::1", and
  // each host gets /32 or /128 by family.
  const std::vector<Case> cases = {
      {"127.0.0.1:5533", "127.0.0.1/32", "5533"},
      {"[::1]:5533", "::1/128", "5533"},
      {"[2001:DB8:0:0::1]:53", "2001:db8::1/128", "53"},
      {"10.0.0.1:65535", "10.0.0.1/32", "65535"},
      {"resolver.example:53", std::nullopt, ""},
      {"127.0.0.1:0", std::nullopt, ""},
      {"127.0.0.1:70000", std::nullopt, ""},
      {"127.0.0.1:dns", std::nullopt, ""},
      {"127.0.0.1:", std::nullopt, ""},
      {"127.0.0.1", std::nullopt, ""},
      {"::1:53", std::nullopt, ""},
      {"[::1]", std::nullopt, ""},
      {"127.000.0.1:53", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolver);
    AltTLSBridge b = Bridge();
    b.ResolverAddr = c.resolver;
    const json::Array rules = Rules(Build({Node("")}, {.TUN = true, .AltTLS = b}));
    // sniff, [exemption], hijack-dns, alt-TLS 80, alt-TLS 443
    ASSERT_EQ(rules.size(), c.ip_cidr ? 5u : 4u);
    ExpectJson(rules[0], R"({"action": "sniff", "inbound": ["tun-in"]})");
    if (c.ip_cidr) {
      ExpectJson(rules[1], R"({"ip_cidr": [")" + *c.ip_cidr + R"("], "port": [)" + c.port +
                               R"(], "action": "route", "outbound": "select"})");
    }
    ExpectJson(rules[c.ip_cidr ? 2 : 1], R"({"protocol": "dns", "action": "hijack-dns"})");
    // Bridge always has an HTTPS port, so the last rule is the port-443 redirect whether or not
    // the exemption was added.
    EXPECT_EQ(Member(rules.back(), "port"), json::Value::MakeArray({json::Value::Int(443)}));
  }
}

// TUN with no split: the only DNS rule sends every A and AAAA query to the fake-IP server, with
// its TTL rewritten to 1, and domain lookups by the engine itself go to the local server.
TEST(TUNTest, WithoutSplitEveryNameGetsAFakeAddress) {
  json::Value doc = Build({Node("")}, {.TUN = true});
  ExpectJson(Member(doc, "inbounds"), R"([
      {"type": "mixed", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 1080},
      {"type": "tun", "tag": "tun-in", "address": ["172.18.0.1/30", "fdfe:dcba:9876::1/126"],
       "auto_route": true, "strict_route": true, "stack": "gvisor",
       "interface_name": "veln-tun"}])");
  ExpectJson(Member(doc, "route"), R"({"final": "select", "auto_detect_interface": true,
      "default_domain_resolver": {"server": "local"},
      "rules": [{"action": "sniff", "inbound": ["tun-in"]},
                {"protocol": "dns", "action": "hijack-dns"}]})");
  ExpectJson(Member(doc, "dns"), R"({
      "servers": [{"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15",
                   "inet6_range": "fc00::/18"},
                  {"type": "local", "tag": "local"}],
      "final": "local", "strategy": "ipv4_only", "independent_cache": true,
      "rules": [{"query_type": ["A", "AAAA"], "server": "fake", "rewrite_ttl": 1}]})");
  EXPECT_EQ(Tags(Member(doc, "outbounds")), (std::vector<std::string>{"node-0", "auto", "select"}));
}

// Enabled alone is not active, since neither Apps nor Sites lists anything: no split rule and no
// direct outbound.
TEST(SplitTest, EnabledWithNothingListedIsInactive) {
  json::Value doc = Build({Node("")}, {.TUN = true, .Split = {.Enabled = true}});
  EXPECT_EQ(
      RouteRules(doc),
      R"([{"action":"sniff","inbound":["tun-in"]},{"protocol":"dns","action":"hijack-dns"}])");
  EXPECT_EQ(Tags(Member(doc, "outbounds")), (std::vector<std::string>{"node-0", "auto", "select"}));
  // Listed sites without Enabled change nothing either.
  EXPECT_EQ(RouteRules(Build({Node("")}, {.Split = {.Sites = {"example.com"}}})), "(none)");
}

// A wildcard domain, a CIDR prefix, a bare IPv4 and a bare IPv6 address; the bare ones gain /32
// and /128.
const std::vector<std::string> kSites = {"*.example.com", "10.0.0.0/8", "192.0.2.7", "2001:db8::5"};

// Exclude mode: the site rule follows sniff and hijack at index 2; listed domains resolve through
// the local server and every other name gets a fake address. Address entries add nothing to the
// DNS rules.
TEST(SplitTest, ExcludedSitesGoDirectAndResolveForReal) {
  json::Value doc = Build({Node("")}, {.TUN = true, .Split = {.Enabled = true, .Sites = kSites}});
  const json::Array rules = Rules(doc);
  ASSERT_EQ(rules.size(), 3u);
  ExpectJson(rules[2], R"({"action": "route", "outbound": "direct",
      "domain_suffix": ["example.com"],
      "ip_cidr": ["10.0.0.0/8", "192.0.2.7/32", "2001:db8::5/128"]})");
  ExpectJson(Member(Member(doc, "dns"), "rules"), R"([
      {"domain_suffix": ["example.com"], "action": "route", "server": "local"},
      {"query_type": ["A", "AAAA"], "server": "fake", "rewrite_ttl": 1}])");
  EXPECT_EQ(Tags(Member(doc, "outbounds")),
            (std::vector<std::string>{"node-0", "auto", "select", "direct"}));
}

// Include mode flips both sides: the route rule is inverted, listed domains get fake addresses,
// and the final A/AAAA rule goes to the local server.
TEST(SplitTest, IncludedSitesInvertTheRuleAndGetFakeAddresses) {
  json::Value doc = Build(
      {Node("")}, {.TUN = true, .Split = {.Enabled = true, .IncludeSites = true, .Sites = kSites}});
  ExpectJson(Rules(doc).back(),
             R"({"action": "route", "outbound": "direct", "domain_suffix": ["example.com"],
                 "ip_cidr": ["10.0.0.0/8", "192.0.2.7/32", "2001:db8::5/128"], "invert": true})");
  ExpectJson(Member(Member(doc, "dns"), "rules"), R"([
      {"domain_suffix": ["example.com"], "action": "route", "server": "fake", "rewrite_ttl": 1},
      {"query_type": ["A", "AAAA"], "server": "local"}])");
}

// Which entries are addresses is decided by strict parsing; everything else is a domain, kept
// as written apart from surrounding space and one leading "*.".
TEST(SplitTest, SitesSortIntoDomainsAndPrefixes) {
  json::Value doc =
      Build({Node("")},
            {.Split = {.Enabled = true,
                       .Sites = {" Sub.Example.ORG ", "", "*.*.wild.example", "::ffff:1.2.3.4",
                                 "2001:db8::/32", "0.0.0.0/0", "1.2.3.4/33", "1.2.3.4/08",
                                 "01.2.3.4", "1.2.3", "fe80::1%eth0", "1.2.3.4/ 8"}}});
  ExpectJson(Member(Member(doc, "route"), "rules"), R"([{"action": "route", "outbound": "direct",
      "domain_suffix": ["Sub.Example.ORG", "*.wild.example", "1.2.3.4/33", "1.2.3.4/08",
                        "01.2.3.4", "1.2.3", "fe80::1%eth0", "1.2.3.4/ 8"],
      "ip_cidr": ["::ffff:1.2.3.4/128", "2001:db8::/32", "0.0.0.0/0"]}])");
}

TEST(SplitTest, DNSServerFollowsTheModeWhenOnlyAddressesAreListed) {
  // Only an address is listed, so the DNS block has no domain rule and only the final server
  // follows the mode: fake for exclude, local for include.
  for (bool include : {false, true}) {
    SCOPED_TRACE(include);
    json::Value doc =
        Build({Node("")},
              {.TUN = true,
               .Split = {.Enabled = true, .IncludeSites = include, .Sites = {"192.0.2.0/24"}}});
    ExpectJson(Member(Member(doc, "dns"), "rules"),
               include ? R"([{"query_type": ["A", "AAAA"], "server": "local"}])"
                       : R"([{"query_type": ["A", "AAAA"], "server": "fake", "rewrite_ttl": 1}])");
  }
}

// A list of blank entries names no destination; a rule without address keys would match every
// connection and, in exclude mode, send all traffic around the tunnel.
TEST(SplitTest, BlankSitesMakeNoSiteRule) {
  // The list is non-empty, so split counts as active, but no entry survives trimming: no site rule
  // is made in either mode and every name keeps its fake address.
  for (bool include : {false, true}) {
    SCOPED_TRACE(include);
    json::Value doc = Build(
        {Node("")},
        {.TUN = true, .Split = {.Enabled = true, .IncludeSites = include, .Sites = {" ", ""}}});
    EXPECT_EQ(Rules(doc).size(), 2u);  // sniff, hijack
    ExpectJson(Member(Member(doc, "dns"), "rules"),
               R"([{"query_type": ["A", "AAAA"], "server": "fake", "rewrite_ttl": 1}])");
  }
}

// A process rule appears only in TUN mode without ByPackage; ByPackage moves the list into the TUN
// inbound as include or exclude key; without TUN neither form appears.
TEST(SplitTest, AppsBecomeAProcessRuleOrAPackageFilter) {
  struct Case {
    std::string name;
    bool tun;
    bool by_package;
    bool include;
    std::optional<std::string> process_rule;
    std::optional<std::string> package_key;
  };
  const std::vector<Case> cases = {
      {"process exclude", true, false, false,
       R"({"process_name": ["firefox", "curl"], "action": "route", "outbound": "direct"})",
       std::nullopt},
      {"process include", true, false, true,
       R"({"process_name": ["firefox", "curl"], "action": "route", "outbound": "direct",
           "invert": true})",
       std::nullopt},
      {"package exclude", true, true, false, std::nullopt, "exclude_package"},
      {"package include", true, true, true, std::nullopt, "include_package"},
      {"no TUN, by process", false, false, false, std::nullopt, std::nullopt},
      {"no TUN, by package", false, true, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc = Build({Node("")}, {.TUN = c.tun,
                                         .Split = {.Enabled = true,
                                                   .IncludeApps = c.include,
                                                   .Apps = {"firefox", "curl"},
                                                   .ByPackage = c.by_package}});
    const json::Value* rules = Member(doc, "route").Find("rules");
    if (c.process_rule) {
      ASSERT_NE(rules, nullptr);
      ExpectJson(rules->as_array().back(), *c.process_rule);
    } else {
      // Also holds when the builder left the rules out entirely, since RouteRules then returns
      // "(none)".
      EXPECT_EQ(RouteRules(doc).find("process_name"), std::string::npos);
    }
    const json::Array& inbounds = Member(doc, "inbounds").as_array();
    // The TUN inbound, when present, is appended after the mixed one, so the last inbound is the
    // one that may carry the package key.
    ASSERT_EQ(inbounds.size(), c.tun ? 2u : 1u);
    const json::Value& last = inbounds.back();
    // Comparing the optional with a string is false for nullopt, so a row without a package key
    // expects neither key.
    EXPECT_EQ(last.Find("include_package") != nullptr, c.package_key == "include_package");
    EXPECT_EQ(last.Find("exclude_package") != nullptr, c.package_key == "exclude_package");
    if (c.package_key) ExpectJson(Member(last, *c.package_key), R"(["firefox", "curl"])");
  }
}

// Order in TUN mode with everything on: sniff, the resolver exemption on port 5533, hijack, the
// two redirects, the site rule and the process rule. The listed site is a built-in zone, so its
// web traffic must hit the redirects before the split rule; both features call appendDirect, yet
// one direct outbound results.
TEST(SplitTest, AltTLSRulesComeFirstAndShareOneDirectOutbound) {
  json::Value doc =
      Build({Node("")}, {.TUN = true,
                         .Split = {.Enabled = true, .Apps = {"curl"}, .Sites = {"veln"}},
                         .AltTLS = Bridge()});
  std::vector<std::string> shape;
  for (const json::Value& rule : Rules(doc)) {
    const json::Value* port = rule.Find("port");
    shape.push_back(Member(rule, "action").as_string() +
                    (port != nullptr ? ":" + json::Write(*port) : "") +
                    (rule.Find("process_name") != nullptr ? ":process" : ""));
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"sniff", "route:[5533]", "hijack-dns", "route:[80]",
                                             "route:[443]", "route", "route:process"}));
  EXPECT_EQ(Tags(Member(doc, "outbounds")),
            (std::vector<std::string>{"node-0", "auto", "select", "direct"}));
}

}  // namespace
}  // namespace engineconf
