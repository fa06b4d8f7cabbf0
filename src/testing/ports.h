#pragma once
// Loopback port helpers for tests that start servers of their own or of the system.
#include <cstdint>

#include "base/result.h"

namespace testing_support {

// A port on 127.0.0.1 that nothing listens on right now. Another process could take it before
// the caller binds; a server's start wait then fails with its complaint, rare enough for tests.
base::Result<std::uint16_t> FreeLoopbackPort();

// True when something accepts connections on 127.0.0.1:`port`.
bool LoopbackAccepts(std::uint16_t port);

}  // namespace testing_support
