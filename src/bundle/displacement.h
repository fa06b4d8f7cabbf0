#pragma once
// Whether a verified service notice tells this device it has been displaced (the account is in
// use elsewhere). Pure function; thread-safe; time is passed in.
#include <cstdint>
#include <string_view>

#include "bundle/notice.h"

namespace bundle {

struct Displacement {
  bool displaced = false;
  std::int64_t issued_at = 0;
  std::int64_t device_limit = 0;
};

// Displaced exactly when the notice's action is "displaced", its identity and install ids are
// not empty and equal the given ones, its issue time is positive, later than
// `last_displaced_at` and within one hour either side of `now` (bounds inclusive). Otherwise the
// zero result.
Displacement DisplacementFor(const ServiceNotice& notice, std::string_view identity_id,
                             std::string_view install_id, std::int64_t last_displaced_at,
                             std::int64_t now);

}  // namespace bundle
