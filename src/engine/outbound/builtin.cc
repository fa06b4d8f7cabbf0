#include "engine/outbound/builtin.h"

#include "engine/outbound/trojan/trojan.h"
#include "engine/outbound/vless/vless.h"

namespace engine::outbound {

std::vector<OutboundType> BuiltinOutboundTypes() {
  return {
      TrojanType(),
      VlessType(),
  };
}

}  // namespace engine::outbound
