#pragma once
// Two Streams joined in memory: what one end writes the other reads, in the pieces it was
// written; ShutdownWrite is the other end's end of stream; Close ends both directions of that end
// with ErrClosed for its own calls and an end of stream for the peer. Serves in-process peers
// (the DNS module answering a hijacked connection) and tests that run both ends of a protocol.
// Thread-compatible: both ends must be used from one strand (or one single-threaded io_context).
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "engine/core/stream.h"

namespace engine {

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MakePipe(net::any_io_executor ex);

}  // namespace engine
