#pragma once
// Test support: two Streams joined in memory, for running both ends of a protocol in one
// io_context without sockets (fuzzers, unit tests). What one end writes the other reads, in the
// pieces it was written; ShutdownWrite is the other end's end of stream; Close ends both
// directions of that end with ErrClosed for its own calls and an end of stream for the peer.
// Thread-compatible: both ends belong to one single-threaded io_context.
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "engine/core/stream.h"

namespace engine::testing {

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MakePipe(net::any_io_executor ex);

}  // namespace engine::testing
