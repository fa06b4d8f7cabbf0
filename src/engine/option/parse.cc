/*
 * Turns the configuration's JSON text into Options. Parse checks that the document is an object,
 * then reads each top-level section through ObjectReader, giving every nested object its own
 * reader. A reader records its first error, and later steps check ok() to stop; Finish reports the
 * reader's failure or its unknown members. Inbounds, outbounds and DNS servers go through
 * ReadTypedList, where the Registry supplies a decoder for each "type". Duplicate tags are only
 * checked once the whole document has been read.
 */
#include "engine/option/parse.h"

#include <array>
#include <set>
#include <utility>

namespace engine::option {

namespace json = platform::json;

namespace {

// Builds the path of a list element, so "x" with i = 2 gives "x[2]"; errors inside that element
// then name where they are.
std::string IndexPath(std::string_view path, std::size_t i) {
  return std::string(path) + "[" + std::to_string(i) + "]";
}

// Calls read(ObjectReader&) for each object of the list at `key` and checks each for unknown
// members. Lists of objects have no single-object form.
template <typename Read>
void ReadObjectList(ObjectReader& parent, std::string_view key, Read&& read) {
  // An absent key is not an error: the output list keeps what it had.
  const json::Value* v = parent.Get(key);
  if (v == nullptr) return;
  if (!v->is_array()) return parent.FailAt(key, "expected a list");
  // The condition checks parent.ok(), so once an element has failed, the rest of the list is not
  // read.
  for (std::size_t i = 0; i < v->as_array().size() && parent.ok(); ++i) {
    ObjectReader r(v->as_array()[i], IndexPath(parent.PathOf(key), i));
    read(r, i);
    // Finish runs after read() so that it can see every member read() asked for; its error is
    // copied to the parent, and the loop then ends.
    if (base::Result<void> st = r.Finish(); !st) parent.Fail(st.error());
  }
}

// Reads a list of typed objects (T has type, tag and options): "type" picks the decoder, a
// missing tag becomes the list index.
template <typename T>
void ReadTypedList(const Registry& registry, ObjectReader& parent, std::string_view key,
                   Registry::Decoder<T> (Registry::*find)(std::string_view) const,
                   std::string_view kind, std::vector<T>& out) {
  ReadObjectList(parent, key, [&](ObjectReader& r, std::size_t i) {
    T item;
    // "type" is read before anything else because it decides which decoder reads the rest of the
    // object.
    r.String("type", item.type);
    // A failed read (for example a non-string "type") is already recorded, so it is left as the
    // error.
    if (!r.ok()) return;
    if (item.type.empty())
      return r.Fail(ErrorAt(r.path(), "missing " + std::string(kind) + " type"));
    Registry::Decoder<T> decode = (registry.*find)(item.type);
    if (decode == nullptr) {
      return r.Fail(
          ErrorAt(r.path(), "unknown " + std::string(kind) + " type: " + Printable(item.type)));
    }
    // The tag is read before the decoder runs.
    r.String("tag", item.tag);
    decode(registry, r, item);
    // The default tag is set after decoding, from the element's position: an untagged third
    // element gets "2".
    if (item.tag.empty()) item.tag = std::to_string(i);
    out.push_back(std::move(item));
  });
}

template <typename T>
base::Result<void> CheckUniqueTags(const std::vector<T>& items, std::string_view kind) {
  // The string_views point into items, which outlives the set.
  std::set<std::string_view> seen;
  for (const T& item : items) {
    if (!seen.insert(item.tag).second) {
      return base::Error::Msg("duplicate " + std::string(kind) + " tag: " + Printable(item.tag));
    }
  }
  return {};
}

// An absent or empty name leaves `out` unchanged, at the kAsIs default. Only the four names in
// kNames are accepted; any other name fails as unknown.
void ReadStrategy(ObjectReader& r, std::string_view key, DomainStrategy& out) {
  std::string name;
  r.String(key, name);
  if (name.empty()) return;
  static constexpr std::array<std::pair<std::string_view, DomainStrategy>, 4> kNames{{
      {"prefer_ipv4", DomainStrategy::kPreferIpv4},
      {"prefer_ipv6", DomainStrategy::kPreferIpv6},
      {"ipv4_only", DomainStrategy::kIpv4Only},
      {"ipv6_only", DomainStrategy::kIpv6Only},
  }};
  for (const auto& [n, strategy] : kNames) {
    if (n == name) {
      out = strategy;
      return;
    }
  }
  r.FailAt(key, "unknown domain strategy: " + Printable(name));
}

void ReadDnsRoute(ObjectReader& r, DnsRouteOptions& out) {
  r.String("server", out.server);
  ReadStrategy(r, "strategy", out.strategy);
  r.Bool("disable_cache", out.disable_cache);
  r.OptionalUint32("rewrite_ttl", out.rewrite_ttl);
}

// Query types by the names users write, with their numbers on the wire.
std::optional<std::uint16_t> QueryTypeByName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 22> kTypes{{
      {"A", 1},     {"NS", 2},     {"CNAME", 5}, {"SOA", 6},     {"PTR", 12},   {"HINFO", 13},
      {"MX", 15},   {"TXT", 16},   {"AAAA", 28}, {"SRV", 33},    {"NAPTR", 35}, {"OPT", 41},
      {"DS", 43},   {"RRSIG", 46}, {"NSEC", 47}, {"DNSKEY", 48}, {"NSEC3", 50}, {"TLSA", 52},
      {"SVCB", 64}, {"HTTPS", 65}, {"ANY", 255}, {"CAA", 257},
  }};
  // The match is exact and case-sensitive, so "aaaa" is not found.
  for (const auto& [n, type] : kTypes) {
    if (n == name) return type;
  }
  return std::nullopt;
}

// A query type may be written as a name or a number; any other JSON kind fails.
base::Result<std::uint16_t> QueryTypeAt(const json::Value& v, std::string_view path) {
  if (v.is_string()) {
    std::optional<std::uint16_t> type = QueryTypeByName(v.as_string());
    if (!type) return ErrorAt(path, "unknown query type: " + Printable(v.as_string()));
    return *type;
  }
  if (v.is_number()) {
    // UintAt rejects values above 65535, so the cast below cannot truncate.
    base::Result<std::uint64_t> n = UintAt(v, path, 65535);
    if (!n) return n.error();
    return static_cast<std::uint16_t>(*n);
  }
  return ErrorAt(path, "expected a query type name or an integer 0-65535");
}

// Accepts one value or a list. One value gives a list of one element.
void ReadQueryTypes(ObjectReader& r, std::string_view key, std::vector<std::uint16_t>& out) {
  const json::Value* v = r.Get(key);
  if (v == nullptr) return;
  const std::string path = r.PathOf(key);
  if (!v->is_array()) {
    base::Result<std::uint16_t> type = QueryTypeAt(*v, path);
    if (!type) return r.Fail(type.error());
    out = {*type};
    return;
  }
  // The list is built on the side and assigned only once it is complete, so a bad element leaves
  // `out` as it was.
  std::vector<std::uint16_t> list;
  for (std::size_t i = 0; i < v->as_array().size(); ++i) {
    // Each element's path carries its index, so an error names the element that failed.
    base::Result<std::uint16_t> type = QueryTypeAt(v->as_array()[i], IndexPath(path, i));
    if (!type) return r.Fail(type.error());
    list.push_back(*type);
  }
  out = std::move(list);
}

void ReadRouteRule(ObjectReader& r, RouteRule& rule) {
  std::string action;
  // The action is read first because it decides which keys the rule may have. An unknown action
  // fails before any matcher key is read.
  r.String("action", action);
  if (!r.ok()) return;
  if (action.empty() || action == "route") {
    rule.action = RuleAction::kRoute;
  } else if (action == "sniff") {
    rule.action = RuleAction::kSniff;
  } else if (action == "hijack-dns") {
    rule.action = RuleAction::kHijackDns;
  } else {
    return r.Fail(ErrorAt(r.path(), "unknown rule action: " + Printable(action)));
  }
  r.Strings("inbound", rule.inbound);
  r.Strings("domain", rule.domain);
  r.Strings("domain_suffix", rule.domain_suffix);
  r.Strings("ip_cidr", rule.ip_cidr);
  r.Ports("port", rule.port);
  r.Strings("process_name", rule.process_name);
  r.Strings("protocol", rule.protocol);
  r.Bool("invert", rule.invert);
  // The keys of the other actions stay undefined for this rule and are refused as unknown.
  switch (rule.action) {
    case RuleAction::kRoute:
      r.String("outbound", rule.outbound);
      r.String("override_address", rule.override_address);
      r.Port("override_port", rule.override_port);
      break;
    case RuleAction::kSniff:
      r.Strings("sniffer", rule.sniffer);
      r.DurationValue("timeout", rule.sniff_timeout);
      break;
    case RuleAction::kHijackDns:
      break;
  }
}

void ReadRoute(ObjectReader& r, RouteOptions& route) {
  ReadObjectList(r, "rules", [&](ObjectReader& rule_reader, std::size_t) {
    RouteRule rule;
    ReadRouteRule(rule_reader, rule);
    route.rules.push_back(std::move(rule));
  });
  r.String("final", route.final_outbound);
  r.Bool("auto_detect_interface", route.auto_detect_interface);
  // Either the bare server tag or the full object.
  if (const json::Value* v = r.Get("default_domain_resolver"); v != nullptr && v->is_string()) {
    route.default_domain_resolver.server = v->as_string();
  } else {
    r.Object("default_domain_resolver",
             [&](ObjectReader& d) { ReadDnsRoute(d, route.default_domain_resolver); });
  }
}

void ReadDnsRule(ObjectReader& r, DnsRule& rule) {
  std::string action;
  r.String("action", action);
  if (!r.ok()) return;
  // Only an empty action or "route" is accepted; a DNS rule has no other action.
  if (!action.empty() && action != "route") {
    return r.Fail(ErrorAt(r.path(), "unknown rule action: " + Printable(action)));
  }
  ReadQueryTypes(r, "query_type", rule.query_type);
  r.Strings("domain", rule.domain);
  r.Strings("domain_suffix", rule.domain_suffix);
  ReadDnsRoute(r, rule.route);
}

void ReadDns(const Registry& registry, ObjectReader& r, DnsOptions& dns) {
  // DNS servers follow the same "type"/"tag" scheme as inbounds and outbounds.
  ReadTypedList(registry, r, "servers", &Registry::FindDnsServer, "dns server", dns.servers);
  ReadObjectList(r, "rules", [&](ObjectReader& rule_reader, std::size_t) {
    DnsRule rule;
    ReadDnsRule(rule_reader, rule);
    dns.rules.push_back(std::move(rule));
  });
  r.String("final", dns.final_server);
  ReadStrategy(r, "strategy", dns.strategy);
  r.Bool("independent_cache", dns.independent_cache);
}

}  // namespace

// Sections are read in a fixed order. After the first failure, later reads are skipped through
// ok(), so a single error is returned.
base::Result<Options> Parse(const Registry& registry, std::string_view text) {
  base::Result<json::Value> doc = json::Parse(text);
  if (!doc) return doc.error();
  // A non-object top level is refused before any reader is built.
  if (!doc->is_object()) return ErrorAt("", "expected an object");

  Options o;
  ObjectReader r(*doc, "");
  r.Object("log", [&](ObjectReader& log) {
    log.Bool("disabled", o.log.disabled);
    log.String("level", o.log.level);
    log.String("output", o.log.output);
    log.Bool("timestamp", o.log.timestamp);
  });
  ReadTypedList(registry, r, "inbounds", &Registry::FindInbound, "inbound", o.inbounds);
  ReadTypedList(registry, r, "outbounds", &Registry::FindOutbound, "outbound", o.outbounds);
  r.Object("route", [&](ObjectReader& route) { ReadRoute(route, o.route); });
  r.Object("dns", [&](ObjectReader& dns) { ReadDns(registry, dns, o.dns); });
  r.Object("experimental", [&](ObjectReader& experimental) {
    experimental.Object("cache_file", [&](ObjectReader& c) {
      c.Bool("enabled", o.experimental.cache_file.enabled);
      c.String("path", o.experimental.cache_file.path);
      c.Bool("store_fakeip", o.experimental.cache_file.store_fakeip);
    });
  });
  // Finish runs after every section has been read, so unknown top-level keys and section errors
  // come before any duplicate-tag error.
  if (base::Result<void> st = r.Finish(); !st) return st.error();

  // Each list is checked on its own, and the first duplicate found is returned.
  if (base::Result<void> st = CheckUniqueTags(o.inbounds, "inbound"); !st) return st.error();
  if (base::Result<void> st = CheckUniqueTags(o.outbounds, "outbound"); !st) return st.error();
  if (base::Result<void> st = CheckUniqueTags(o.dns.servers, "dns server"); !st) return st.error();
  return o;
}

// Reads with the built-in decoders.
base::Result<Options> Parse(std::string_view text) { return Parse(BuiltinRegistry(), text); }

}  // namespace engine::option
