/*
 * Returns one OutboundType per protocol, each from its directory's `<Name>Type()` function, in the
 * order listed.
 */
#include "engine/outbound/builtin.h"

#include "engine/outbound/anytls/anytls.h"
#include "engine/outbound/shadowsocks/shadowsocks.h"
#include "engine/outbound/shadowtls/shadowtls.h"
#include "engine/outbound/trojan/trojan.h"
#include "engine/outbound/vless/vless.h"

namespace engine::outbound {

std::vector<OutboundType> BuiltinOutboundTypes() {
  return {
      TrojanType(),
      VlessType(),
      ShadowsocksType(),
      ShadowTlsType(),
      AnyTlsType(),
  };
}

}  // namespace engine::outbound
