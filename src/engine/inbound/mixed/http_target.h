#pragma once
// Request targets of an HTTP proxy: the authority form of CONNECT ("host:port", "[v6]:port")
// and the absolute form of plain requests ("http://host[:port]/path?query"). Pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/destination.h"

namespace engine::inbound {

// "host:port" with a port of 1-65535; an IPv6 literal in brackets. nullopt for anything else
// (no port, empty host, characters that cannot be in a host name).
std::optional<Destination> ParseAuthority(std::string_view authority);

struct AbsoluteTarget {
  Destination dest;         // port 80 when the URI names none
  std::string origin_form;  // "/path?query", "/" when the URI has no path
  std::string host_header;  // the URI's authority, for the Host header
};

// An absolute URI with scheme "http" (any case). nullopt for origin-form targets, other
// schemes, user information in the authority, or a bad host or port.
std::optional<AbsoluteTarget> ParseAbsoluteTarget(std::string_view target);

}  // namespace engine::inbound
