/*
 * Formats a destination as host:port, with IPv6 in brackets so the port's colon stays unambiguous.
 */
#include "engine/core/destination.h"

namespace engine {

std::string Destination::ToString() const {
  std::string out;
  if (is_name()) {
    out = name();
  } else if (address().is_v6()) {
    out = "[" + address().to_string() + "]";
  } else {
    out = address().to_string();
  }
  return out + ":" + std::to_string(port);
}

}  // namespace engine
