/*
 * Raises the open-file soft limit to the hard limit, or to nr_open when that fails, and derives a
 * default session cap from the soft limit.
 */
#include "engine/core/limits.h"

#include <algorithm>
#include <cstdint>
#include <fstream>

#include <sys/resource.h>

namespace engine {

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  // An unlimited hard limit is not a valid soft one: the kernel's ceiling is nr_open.
  unsigned long nr_open = 0;
  if (std::ifstream("/proc/sys/fs/nr_open") >> nr_open && nr_open > limit.rlim_cur) {
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, nr_open);
    (void)setrlimit(RLIMIT_NOFILE, &raised);
  }
}

std::size_t DefaultMaxSessions() {
  constexpr std::size_t kFloor = 16;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // Each session is budgeted two descriptors beyond the reserved ones; a limit too small for
  // kFloor sessions still yields kFloor.
  if (soft <= kReservedDescriptors + 2 * kFloor) return kFloor;
  return (soft - kReservedDescriptors) / 2;
}

}  // namespace engine
