#pragma once
// The process's descriptor limit, which bounds how many connections the engine can hold: every
// proxied connection needs two descriptors, one to the client and one to the outbound side.
// Thread-safe.
#include <cstddef>

namespace engine {

// Raises the soft limit on open descriptors to the hard limit, as far as the system allows.
// Failure leaves the limit as it was; the engine runs on either way. Called when an engine
// starts; idempotent.
void RaiseDescriptorLimit();

// Descriptors kept free for everything that is not a proxied connection: listeners, name
// lookups, the log file, the client side of the program.
inline constexpr std::size_t kReservedDescriptors = 128;

// The default cap on concurrent sessions of an inbound: what the current soft descriptor limit
// leaves for connections after kReservedDescriptors, two descriptors per session, and never
// fewer than 16.
std::size_t DefaultMaxSessions();

}  // namespace engine
