/*
 * Compiles route rules from the option document into CompiledRule form and decides whether one
 * matches a connection's Metadata. CompileRule refuses empty name items, parses each ip_cidr entry
 * (a bare address stands for itself, a v4-mapped prefix is stored as plain IPv4), checks sniffer
 * names and turns the override address into an IP or a name. RuleMatches ANDs the rule's keys,
 * treating domain, domain_suffix and ip_cidr as one OR group, then applies invert. Names are
 * lower-cased and destination addresses unmapped first, so IPv4 and v4-mapped IPv6 forms meet the
 * same prefixes.
 */
#include "engine/router/rule.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/strings.h"
#include "engine/option/reader.h"

namespace engine::router::internal {
namespace {

using boost::asio::ip::address;

// Every protocol name the document format defines for `sniffer`. Only "tls", "http" and "dns" have
// a recogniser for TCP streams in this engine; the others are accepted and find nothing here.
constexpr std::array<std::string_view, 10> kSnifferNames = {
    "http", "tls", "quic", "stun", "dns", "bittorrent", "dtls", "ssh", "rdp", "ntp"};

// A prefix, or a bare address standing for itself alone.
std::optional<option::Prefix> ParseCidrEntry(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return option::ParsePrefix(text);
  // A scoped address such as "fe80::1%eth0" is refused rather than losing its zone.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  std::optional<address> ip = option::ParseIpAddress(text);
  if (!ip) return std::nullopt;
  // A bare address becomes a full-length prefix: /32 for IPv4, /128 for IPv6.
  return option::Prefix{*ip, ip->is_v4() ? 32 : 128};
}

option::Prefix UnmappedPrefix(const option::Prefix& p) {
  if (p.address.is_v6() && p.address.to_v6().is_v4_mapped() && p.bits >= 96) {
    return option::Prefix{Unmapped(p.address), p.bits - 96};
  }
  return p;
}

template <typename T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool ContainsText(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Name keys use ConnectionName, so a sniffed name counts and an IP destination with no sniffed
// name skips them; prefixes are checked only when the destination itself is an address.
bool AddressGroupMatches(const CompiledRule& rule, const Metadata& meta) {
  if (!rule.domain.empty() || !rule.domain_suffix.empty()) {
    if (std::optional<std::string> name = ConnectionName(meta)) {
      if (ContainsText(rule.domain, *name)) return true;
      for (const std::string& suffix : rule.domain_suffix) {
        if (DomainSuffixMatches(suffix, *name)) return true;
      }
    }
  }
  if (!rule.ip_cidr.empty() && !meta.destination.is_name()) {
    const address ip = Unmapped(meta.destination.address());
    for (const option::Prefix& p : rule.ip_cidr) {
      if (PrefixContains(p, ip)) return true;
    }
  }
  return false;
}

}  // namespace

// Returns at the first empty entry, with the key name leading the message.
base::Result<void> CheckNotEmpty(const std::vector<std::string>& entries, std::string_view key) {
  for (const std::string& e : entries) {
    if (e.empty()) return base::Error::Msg(std::string(key) + ": empty item is not allowed");
  }
  return {};
}

// Checks run in order (domain, domain_suffix, ip_cidr, sniffer) and the first failure is returned,
// so a rule with several faults reports only the first.
base::Result<CompiledRule> CompileRule(const option::RouteRule& rule) {
  if (base::Result<void> r = CheckNotEmpty(rule.domain, "domain"); !r) return r.error();
  if (base::Result<void> r = CheckNotEmpty(rule.domain_suffix, "domain_suffix"); !r) {
    return r.error();
  }
  CompiledRule out;
  for (std::size_t i = 0; i < rule.ip_cidr.size(); ++i) {
    std::optional<option::Prefix> p = ParseCidrEntry(rule.ip_cidr[i]);
    if (!p) {
      // Each Wrap puts its text in front, giving "ipcidr: parse [1]: invalid prefix: ...".
      return base::Error::Msg("invalid prefix: " + base::Quote(rule.ip_cidr[i]))
          .Wrap("parse [" + std::to_string(i) + "]")
          .Wrap("ipcidr");
    }
    // Prefixes are stored unmapped so they compare with destinations that Unmapped has also
    // converted.
    out.ip_cidr.push_back(UnmappedPrefix(*p));
  }
  for (const std::string& name : rule.sniffer) {
    if (std::find(kSnifferNames.begin(), kSnifferNames.end(), name) == kSnifferNames.end()) {
      return base::Error::Msg("sniffer: unknown sniffer: " + base::Quote(name));
    }
  }
  out.inbound = rule.inbound;
  out.domain = rule.domain;
  out.domain_suffix = rule.domain_suffix;
  out.port = rule.port;
  out.process_name = rule.process_name;
  out.protocol = rule.protocol;
  out.invert = rule.invert;
  out.action = rule.action;
  out.outbound = rule.outbound;
  // An empty address leaves override_host unset. "::1" parses and is kept as an address;
  // "elsewhere.example" does not and is kept as a name.
  if (!rule.override_address.empty()) {
    if (std::optional<address> ip = option::ParseIpAddress(rule.override_address)) {
      out.override_host = *ip;
    } else {
      out.override_host = rule.override_address;
    }
  }
  out.override_port = rule.override_port;
  out.sniffer = rule.sniffer;
  // A zero or negative timeout leaves sniff_timeout unset.
  if (rule.sniff_timeout > option::Duration::zero()) {
    out.sniff_timeout =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(rule.sniff_timeout);
  }
  return out;
}

// A rule with no match keys matches every connection and returns before invert is applied, so an
// inverted empty rule still matches.
bool RuleMatches(const CompiledRule& rule, const Metadata& meta, const ProcessNameFunc& process) {
  const bool address_group =
      !rule.domain.empty() || !rule.domain_suffix.empty() || !rule.ip_cidr.empty();
  if (!address_group && rule.inbound.empty() && rule.port.empty() && rule.process_name.empty() &&
      rule.protocol.empty()) {
    return true;
  }
  // Each key is checked only while all earlier ones held, so the process lookup, the last and
  // likely most costly step, runs only when everything else already matched.
  bool matched = true;
  if (address_group) matched = AddressGroupMatches(rule, meta);
  if (matched && !rule.inbound.empty()) matched = ContainsText(rule.inbound, meta.inbound_tag);
  if (matched && !rule.port.empty()) matched = Contains(rule.port, meta.destination.port);
  if (matched && !rule.protocol.empty()) {
    // An unsniffed connection has an empty protocol and never matches a protocol key.
    matched = !meta.sniffed_protocol.empty() && ContainsText(rule.protocol, meta.sniffed_protocol);
  }
  if (matched && !rule.process_name.empty()) {
    const std::optional<std::string>& name = process();
    // When the process cannot be found, the key fails, so only an inverted rule matches such a
    // connection.
    matched = name.has_value() && ContainsText(rule.process_name, *name);
  }
  // Invert flips the combined result of all keys, not each key by itself.
  return matched != rule.invert;
}

// A sniffed name takes precedence over the destination name; an address destination with nothing
// sniffed has no name.
std::optional<std::string> ConnectionName(const Metadata& meta) {
  std::string name;
  if (!meta.sniffed_domain.empty()) {
    name = meta.sniffed_domain;
  } else if (meta.destination.is_name()) {
    name = meta.destination.name();
  } else {
    return std::nullopt;
  }
  // Only ASCII letters are lower-cased, and a trailing dot is kept, so "example.com." does not
  // equal "example.com".
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

bool DomainSuffixMatches(std::string_view suffix, std::string_view name) {
  if (suffix.empty()) return false;
  if (suffix.front() == '.') return name.ends_with(suffix);
  if (name == suffix) return true;
  // Without a leading dot, the name itself or any name whose suffix starts at a label boundary
  // matches: "a.example.com" has '.' before the suffix, "badexample.com" has 'd' and fails.
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

address Unmapped(const address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    // Turns ::ffff:a.b.c.d into the IPv4 address a.b.c.d; every other address is returned as it
    // is.
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

bool PrefixContains(const option::Prefix& prefix, const address& ip) {
  // Families must agree; callers unmap both sides first, so a v4-mapped destination is compared as
  // IPv4.
  if (prefix.address.is_v4() != ip.is_v4()) return false;
  std::array<unsigned char, 16> a{};
  std::array<unsigned char, 16> b{};
  std::size_t width = 0;
  if (ip.is_v4()) {
    const auto pa = prefix.address.to_v4().to_bytes();
    const auto ia = ip.to_v4().to_bytes();
    std::copy(pa.begin(), pa.end(), a.begin());
    std::copy(ia.begin(), ia.end(), b.begin());
    width = 4;
  } else {
    a = prefix.address.to_v6().to_bytes();
    b = ip.to_v6().to_bytes();
    width = 16;
  }
  int bits = prefix.bits;
  // Compares whole bytes while eight or more bits remain, then masks the last partial byte: for
  // /20 bytes 0 and 1 compare fully and byte 2 with mask 0xF0. A /0 compares nothing and matches
  // every address of the family.
  for (std::size_t i = 0; i < width && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace engine::router::internal
