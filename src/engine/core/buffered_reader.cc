#include "engine/core/buffered_reader.h"

#include "engine/core/timeout.h"

namespace engine {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

void BufferedReader::Consume(std::size_t n) {
  offset_ += std::min(n, buffer_.size() - offset_);
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
}

std::string BufferedReader::TakeRest() {
  std::string rest = buffer_.substr(offset_);
  // Gives the capacity back too: a connection that goes on to relay keeps no read buffer.
  std::string().swap(buffer_);
  offset_ = 0;
  return rest;
}

net::awaitable<Result<std::size_t>> BufferedReader::More() {
  if (offset_ > 0) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadChunk);
  // Two plain statements, not a co_await inside "?:": g++ 12 destroys the temporary result of
  // such a conditional twice when it holds an error.
  const net::mutable_buffer space = net::buffer(buffer_.data() + old_size, kReadChunk);
  Result<std::size_t> n = std::size_t{0};
  if (read_timeout_) {
    n = co_await WithTimeout(stream_.ReadSome(space), *read_timeout_, "read");
  } else {
    n = co_await stream_.ReadSome(space);
  }
  buffer_.resize(old_size + (n ? *n : 0));
  co_return n;
}

net::awaitable<Result<void>> BufferedReader::Need(std::size_t n) {
  while (data().size() < n) {
    Result<std::size_t> got = co_await More();
    if (!got) co_return got.error();
    if (*got == 0) co_return Error(ErrUnexpectedEof);
  }
  co_return Result<void>{};
}

}  // namespace engine
