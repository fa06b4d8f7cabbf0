#pragma once
// The one interface every layer of a connection implements: a byte stream with half-close.
// A layer owns the stream below it through std::unique_ptr<Stream> and closes it with itself.
// Thread-compatible: a stream is used from one strand at a time; ReadSome and Write may be
// pending at the same time (one of each), and Close may be called while they are.
#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"
#include "engine/core/errors.h"

namespace engine {

namespace net = boost::asio;
using base::Error;
using base::Result;

// Every co_await on Asio I/O goes through this token, so errors arrive as values.
inline constexpr auto kAwaitResult = net::as_tuple(net::use_awaitable);

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf` (of non-zero size), or returns 0 at the peer's end of
  // stream. After an error or Close the stream is unusable.
  virtual net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) = 0;
  // Writes all of `buf` and returns its size, or fails.
  virtual net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) = 0;
  // Completes when ReadSome would return without waiting (data, the end of stream or an error
  // is there), so a caller can take a buffer only once data flows. Streams that cannot tell
  // complete at once, which only costs the caller its buffer while idle. Ends with an error when
  // the stream is closed.
  virtual net::awaitable<Result<void>> WaitReadable() { co_return Result<void>{}; }
  // Ends the write direction; reads continue to work.
  virtual net::awaitable<Result<void>> ShutdownWrite() = 0;
  // Releases the connection; pending operations complete with an error. Idempotent.
  virtual void Close() = 0;
};

}  // namespace engine
