#pragma once
// Reads a stream into a growing buffer so that a parser can look at a whole message head before
// consuming it. Whatever the parser leaves unread (bytes a client pipelined behind its request)
// can be taken back out and handed on. Thread-compatible.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/stream.h"

namespace engine {

class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream) : stream_(stream) {}

  // Each read from the stream fails with ErrTimeout when no byte arrives within `limit`.
  void set_read_timeout(std::optional<std::chrono::steady_clock::duration> limit) {
    read_timeout_ = limit;
  }

  // Unread bytes.
  std::string_view data() const { return std::string_view(buffer_).substr(offset_); }
  void Consume(std::size_t n);
  // Takes every unread byte out of the reader and releases its buffer.
  std::string TakeRest();

  // Reads once more from the stream and appends what arrived; returns 0 at end of stream.
  net::awaitable<Result<std::size_t>> More();
  // Makes sure at least `n` unread bytes are buffered; ErrUnexpectedEof when the stream ends
  // first.
  net::awaitable<Result<void>> Need(std::size_t n);

 private:
  Stream& stream_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::optional<std::chrono::steady_clock::duration> read_timeout_;
};

}  // namespace engine
