/*
 * Parses and builds "host:port" text. SplitHostPort checks and splits one address into a HostPort
 * and reports any failure as an error naming the quoted address; JoinHostPort writes the reverse,
 * putting brackets around hosts that contain colons.
 */
#include "base/hostport.h"

#include "base/strings.h"

namespace base {

Result<HostPort> SplitHostPort(std::string_view address) {
  const auto bad = [address](std::string_view why) {
    return Error::Msg("address " + Quote(address) + ": " + std::string(why));
  };
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    host = address.substr(1, close - 1);
    // A ':' must come right after the bracket, so "[::1]1080" and "[::1]" both fail as missing
    // port.
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port");
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = address.substr(0, colon);
    // An unbracketed IPv6 form such as "::1:1080" leaves colons in the host and is rejected.
    if (host.find(':') != std::string_view::npos) return bad("too many colons");
    port = address.substr(colon + 1);
  }
  // Allowing at most five digits keeps value below 100000, so the sum cannot overflow before the
  // 65535 check.
  if (port.empty() || port.size() > 5) return bad("invalid port");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad("invalid port");
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace base
