#pragma once
// Program versions and the update advice a service notice gives for the running one.
// Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/notice.h"

namespace bundle {

struct Version {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
};

// "1.2.3" or "1.2" (patch 0), after trimming surrounding white space and one leading lower-case
// "v". Each part is a base-10 integer that fits in 64 bits and is not negative.
std::optional<Version> parseVersion(std::string_view text);

// Negative, zero or positive as `a` is lower than, equal to or higher than `b`.
int compareVersions(const Version& a, const Version& b);

struct Advice {
  std::string level{};    // "critical", "recommended", or empty for no advice
  std::string version{};  // the advised version exactly as the notice writes it
  std::string reason{};   // the notice's reason word
};

// The critical version when it parses and is higher than `running`, else the recommended one
// under the same condition, else no advice. A running version that does not parse gets none.
Advice VersionAdviceFor(std::string_view running, const ServiceNotice& notice);

}  // namespace bundle
