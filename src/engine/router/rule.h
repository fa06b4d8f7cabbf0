#pragma once
// Route rules compiled from their options: entries checked and parsed once, at create time, so
// that matching a connection never fails. Internal to the router. Thread-compatible values.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"
#include "engine/core/metadata.h"
#include "engine/option/options.h"

namespace engine::router::internal {

inline constexpr std::chrono::milliseconds kDefaultSniffTimeout{300};

struct CompiledRule {
  std::vector<std::string> inbound;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  // IPv4-mapped IPv6 prefixes are kept as their IPv4 form, as destinations are.
  std::vector<option::Prefix> ip_cidr;
  std::vector<std::uint16_t> port;
  std::vector<std::string> process_name;
  std::vector<std::string> protocol;
  bool invert = false;

  option::RuleAction action = option::RuleAction::kRoute;
  std::string outbound;
  // Replaces the destination's host (an IP literal becomes an address, anything else a name).
  std::optional<std::variant<std::string, boost::asio::ip::address>> override_host;
  std::uint16_t override_port = 0;   // 0: keep the port
  std::vector<std::string> sniffer;  // empty: every recogniser
  std::chrono::steady_clock::duration sniff_timeout = kDefaultSniffTimeout;
};

// Errors are the cause after "parse rule[i]": "ipcidr: parse [0]: invalid prefix: \"x\"",
// "domain: empty item is not allowed", "sniffer: unknown sniffer: \"x\"".
base::Result<CompiledRule> CompileRule(const option::RouteRule& rule);

// The executable name of the process owning the connection, computed on first use; nullopt
// when it could not be found.
using ProcessNameFunc = std::function<const std::optional<std::string>&()>;

// Applies the key grouping: domain, domain_suffix and ip_cidr OR together, every other key ANDs
// with them, `invert` negates the result; a rule without match keys matches everything and
// ignores `invert`. `process` is called only when the rule has process_name entries.
bool RuleMatches(const CompiledRule& rule, const Metadata& meta, const ProcessNameFunc& process);

// The name domain keys match: the sniffed name when a sniff found one, else the destination's
// name, lower-cased; nullopt for an IP destination without a sniffed name.
std::optional<std::string> ConnectionName(const Metadata& meta);

// "<key>: empty item is not allowed" when an entry of `entries` is empty.
base::Result<void> CheckNotEmpty(const std::vector<std::string>& entries, std::string_view key);

// True when `name` ends with `suffix` on a label boundary: ".example.com" covers names strictly
// under example.com, "example.com" covers example.com itself too.
bool DomainSuffixMatches(std::string_view suffix, std::string_view name);

// An IPv4-mapped IPv6 address as its IPv4 address; other addresses unchanged.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

bool PrefixContains(const option::Prefix& prefix, const boost::asio::ip::address& address);

}  // namespace engine::router::internal
