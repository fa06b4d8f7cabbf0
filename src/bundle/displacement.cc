#include "bundle/displacement.h"

#include <cstdint>

namespace bundle {

namespace {

constexpr std::uint64_t kDisplacementSkew = 3600;  // seconds either side of now

// |a - b| <= limit without overflow: the difference of two 64-bit signed values always fits in
// 64 unsigned bits.
bool Within(std::int64_t a, std::int64_t b, std::uint64_t limit) {
  const std::uint64_t ua = static_cast<std::uint64_t>(a);
  const std::uint64_t ub = static_cast<std::uint64_t>(b);
  return (a >= b ? ua - ub : ub - ua) <= limit;
}

}  // namespace

Displacement DisplacementFor(const ServiceNotice& notice, std::string_view identity_id,
                             std::string_view install_id, std::int64_t last_displaced_at,
                             std::int64_t now) {
  if (notice.Action != "displaced") return {};
  if (notice.IdentityID.empty() || notice.IdentityID != identity_id) return {};
  if (notice.InstallID.empty() || notice.InstallID != install_id) return {};
  if (notice.IssuedAt <= 0 || notice.IssuedAt <= last_displaced_at) return {};
  if (!Within(notice.IssuedAt, now, kDisplacementSkew)) return {};
  return {.displaced = true, .issued_at = notice.IssuedAt, .device_limit = notice.DeviceLimit};
}

}  // namespace bundle
