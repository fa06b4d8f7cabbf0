// Feeds a server's hostile bytes to the frame reader in pieces of one size (the first byte picks
// it) and byte by byte, as a stream arrives: both walks must hand on the same data and stop at
// the same error, and every step must stay within its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "engine/transport/ws/frame.h"

using engine::transport::internal::FrameReader;
using Kind = FrameReader::Step::Kind;

namespace {

// Walks `in` arriving `piece` bytes at a time, with reads of `max_data`; returns the data handed
// on, followed by the error's text when one ends the walk.
std::string Walk(std::span<const std::uint8_t> in, std::size_t piece, std::size_t max_data) {
  FrameReader reader;
  std::string out;
  std::vector<std::uint8_t> pending;
  std::size_t fed = 0;
  for (;;) {
    base::Result<FrameReader::Step> step = reader.Next(pending, max_data);
    if (!step) return out + "|" + step.error().message();
    if (step->consumed > pending.size()) std::abort();
    if (step->payload.size() > step->consumed) std::abort();
    if (step->kind == Kind::kData) {
      if (step->payload.empty() || step->payload.size() > max_data) std::abort();
      out.append(step->payload.begin(), step->payload.end());
    }
    if (step->kind == Kind::kClose) return out + "|close";
    if (step->kind == Kind::kNeedMore) {
      if (step->consumed != 0) std::abort();
      if (fed == in.size()) return out;
      const std::size_t n = std::min(piece, in.size() - fed);
      pending.insert(pending.end(), in.begin() + static_cast<std::ptrdiff_t>(fed),
                     in.begin() + static_cast<std::ptrdiff_t>(fed + n));
      fed += n;
      continue;
    }
    if (step->consumed == 0) std::abort();  // every other step moves on
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(step->consumed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} % 37 + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (Walk(in, 1, 1) != Walk(in, piece, piece * 3 + 1)) std::abort();
  return 0;
}
