#pragma once
// Test support: an in-memory Stream whose reads replay a script of chunks (one chunk per
// ReadSome at most, so a test chooses the split points) and whose writes are recorded.
// After the script, reads return end of stream. Used by unit tests and fuzzers only.
#include <string>
#include <vector>

#include "engine/core/stream.h"

namespace engine::testing {

class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Splits `bytes` into chunks of `chunk_size` bytes.
  static std::vector<std::string> Split(std::string_view bytes, std::size_t chunk_size);

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override;
  net::awaitable<Result<void>> ShutdownWrite() override;
  void Close() override { closed_ = true; }

  const std::string& written() const { return written_; }
  bool shut_down() const { return shut_down_; }
  bool closed() const { return closed_; }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_chunk_ = 0;
  std::size_t chunk_offset_ = 0;
  std::string written_;
  bool shut_down_ = false;
  bool closed_ = false;
};

}  // namespace engine::testing
