/*
 * Replays a fixed list of byte chunks as a Stream and records what is written to it. ReadSome
 * keeps a cursor (next_chunk_, chunk_offset_) and never crosses a chunk boundary in one call, so
 * the script fixes where reads split. Writes are appended to written_ until ShutdownWrite, and
 * Close makes reads and writes fail.
 */
#include "engine/core/testing/scripted_stream.h"

#include <algorithm>
#include <cstring>

namespace engine::testing {

// The last chunk holds the remainder: Split("abcde", 2) gives "ab", "cd", "e", and empty input
// gives no chunks.
std::vector<std::string> ScriptedStream::Split(std::string_view bytes, std::size_t chunk_size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk_size) {
    out.emplace_back(bytes.substr(i, chunk_size));
  }
  return out;
}

net::awaitable<Result<std::size_t>> ScriptedStream::ReadSome(net::mutable_buffer buf) {
  if (closed_) co_return Error(ErrClosed);
  // Skips used-up chunks and empty script entries, so an empty chunk never yields a 0 that would
  // read as end of stream.
  while (next_chunk_ < chunks_.size() && chunk_offset_ == chunks_[next_chunk_].size()) {
    ++next_chunk_;
    chunk_offset_ = 0;
  }
  if (next_chunk_ == chunks_.size()) co_return std::size_t{0};
  const std::string& chunk = chunks_[next_chunk_];
  // A short buffer takes part of a chunk and the rest comes on later calls: a 5-byte chunk read
  // into a 3-byte buffer gives 3, then 2.
  const std::size_t n = std::min(buf.size(), chunk.size() - chunk_offset_);
  std::memcpy(buf.data(), chunk.data() + chunk_offset_, n);
  chunk_offset_ += n;
  co_return n;
}

net::awaitable<Result<std::size_t>> ScriptedStream::Write(net::const_buffer buf) {
  if (closed_) co_return Error(ErrClosed);
  if (shut_down_) co_return Error(ErrIo, "write after shutdown");
  written_.append(static_cast<const char*>(buf.data()), buf.size());
  co_return buf.size();
}

net::awaitable<Result<void>> ScriptedStream::ShutdownWrite() {
  shut_down_ = true;
  co_return Result<void>{};
}

}  // namespace engine::testing
