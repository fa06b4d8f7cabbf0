#pragma once
// "host:port" addresses as settings, messages and the SOCKS5 client write them. Pure functions;
// thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// "host:port" split into its parts; an IPv6 host is written in square brackets ("[::1]:1080")
// and returned without them. The port must be a decimal number from 0 to 65535.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view address);
// The inverse: "host:port", with the host in square brackets when it contains ":".
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace base
