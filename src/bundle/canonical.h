#pragma once
// The bytes the control plane signs for a bundle.
// Pure function; thread-safe.
#include <string>

#include "base/result.h"
#include "bundle/bundle.h"

namespace bundle {

// The compact JSON text, members sorted by name at every depth and "<", ">", "&" unescaped, of an
// object holding exactly: v, iat, exp, directory_epoch, identity_id, nodes ([] when there are
// none; each node with every always-present member, even when empty, and the optional ones only
// when not empty) and first_contact (both lists as [] when absent, snowflake as null when
// absent). Entitlements, node_tiers, zone_list_version, service_notice, directory_snapshot and
// sig are not covered. No line feed at the end. Never fails for a decoded bundle.
base::Result<std::string> CanonicalPayload(const Bundle& bundle);

}  // namespace bundle
