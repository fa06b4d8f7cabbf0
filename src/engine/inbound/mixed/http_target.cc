#include "engine/inbound/mixed/http_target.h"

#include <boost/asio/ip/address.hpp>

namespace engine::inbound {
namespace {

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// At most five digits keeps the value from overflowing before the range check: "65536" passes the
// length test but fails the range test, and "0" is refused too. An empty port is refused, so
// ParseAuthority rejects "example.com:", while ParseAbsoluteTarget calls this only for a non-empty
// port.
std::optional<std::uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Parses "host" or "[v6]" into a destination with `port`.
std::optional<Destination> ParseHost(std::string_view host, std::uint16_t port) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // The brackets are stripped first; "[zz]" fails here and is refused.
    const auto v6 =
        boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return Destination::Address(v6, port);
  }
  if (host.empty() || host.size() > 255) return std::nullopt;
  for (char c : host) {
    if (!IsHostChar(c)) return std::nullopt;
  }
  const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return Destination::Address(v4, port);
  return Destination::Name(std::string(host), port);
}

// Splits "host:port" / "[v6]:port" at the port's colon; `port` is empty when there is none.
bool SplitHostPort(std::string_view authority, std::string_view& host, std::string_view& port) {
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) {
      port = {};
      return true;
    }
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return true;
  }
  // Without brackets the last colon splits: "a:b:c" gives host "a:b" and port "c", and ParseHost
  // later refuses the host because ':' is not a host character.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = authority;
    port = {};
    return true;
  }
  host = authority.substr(0, colon);
  port = authority.substr(colon + 1);
  return true;
}

// The prefix must be given in lower case; only upper-case ASCII letters in `s` are folded.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Destination> ParseAuthority(std::string_view authority) {
  std::string_view host, port;
  if (!SplitHostPort(authority, host, port)) return std::nullopt;
  const std::optional<std::uint16_t> p = ParsePort(port);
  if (!p) return std::nullopt;
  return ParseHost(host, *p);
}

std::optional<AbsoluteTarget> ParseAbsoluteTarget(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (!StartsWithNoCase(target, kScheme)) return std::nullopt;
  std::string_view rest = target.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (const std::size_t hash = path.find('#'); hash != std::string_view::npos) {
    path = path.substr(0, hash);
  }
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host, port;
  if (!SplitHostPort(authority, host, port)) return std::nullopt;
  std::uint16_t port_number = 80;
  if (!port.empty()) {
    const std::optional<std::uint16_t> p = ParsePort(port);
    if (!p) return std::nullopt;
    port_number = *p;
  }
  std::optional<Destination> dest = ParseHost(host, port_number);
  if (!dest) return std::nullopt;
  // Built whole rather than with insert(0, "/"), which g++ 12 at -O2 flags with a false
  // -Wrestrict.
  std::string origin_form;
  if (path.empty() || path.front() != '/') origin_form.push_back('/');
  origin_form.append(path);
  return AbsoluteTarget{std::move(*dest), std::move(origin_form), std::string(authority)};
}

}  // namespace engine::inbound
