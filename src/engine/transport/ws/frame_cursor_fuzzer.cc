// Feeds a server's hostile bytes to the frame cursor in pieces of one size (the first byte picks
// it) and byte by byte: both must count the same data bytes, every take must move on and stay
// within its input, and looking ahead must not disturb the count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "engine/transport/ws/frame_cursor.h"

using engine::transport::internal::FrameCursor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} % 37 + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);

  FrameCursor bytewise;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint64_t before = bytewise.data_taken();
    if (bytewise.Take(in.subspan(i, 1)) != 1) std::abort();
    if (bytewise.data_taken() - before > 1) std::abort();
  }

  FrameCursor pieces;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::span<const std::uint8_t> piece = in.subspan(pos, std::min(step, in.size() - pos));
    (void)pieces.ReachesData(in.subspan(pos));
    const std::size_t n = pieces.Take(piece);
    if (n == 0 || n > piece.size()) std::abort();
    pos += n;
  }
  if (pieces.data_taken() != bytewise.data_taken()) std::abort();
  return 0;
}
