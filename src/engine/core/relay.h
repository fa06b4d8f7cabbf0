#pragma once
// Copies bytes both ways between two streams until both directions have ended.
#include <chrono>

#include "engine/core/stream.h"

namespace engine {

// Relays `client` <-> `remote`. When one side ends its stream, the write direction of the other
// side is shut down and the opposite direction keeps flowing. On an error in either direction,
// or when no byte has moved either way for `idle_timeout`, both streams are closed so the other
// direction returns too. Each direction holds one bounded buffer (kRelayBufferSize) only while
// data flows (an idle connection holds none), reads one chunk and writes it whole before reading
// again, so nothing is lost or reordered.
// Returns the first error (ErrTimeout for the idle timeout), or success when both directions
// ended cleanly. Both streams are closed on return.
// REQUIRES: both streams are used only from the caller's strand while this runs.
net::awaitable<Result<void>> Relay(Stream& client, Stream& remote,
                                   std::chrono::steady_clock::duration idle_timeout);

inline constexpr std::size_t kRelayBufferSize = 32 * 1024;

}  // namespace engine
