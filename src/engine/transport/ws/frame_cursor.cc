#include "engine/transport/ws/frame_cursor.h"

#include <algorithm>

namespace engine::transport::internal {
namespace {

// Byte 0: FIN (bit 7), RSV1-3 (bits 6-4), opcode (bits 3-0). Byte 1: MASK (bit 7), length.
constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kMask = 0x80;
constexpr std::uint8_t kOpcodeBinary = 0x2;
constexpr std::uint8_t kOpcodeClose = 0x8;
constexpr std::uint8_t kOpcodePong = 0xa;
constexpr std::uint8_t kMaxControlPayload = 125;

}  // namespace

bool FrameCursor::HeaderWhole() const {
  if (header_have_ < 2) return false;
  const std::uint8_t len7 = header_[1] & 0x7f;
  const std::size_t size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) +
                           ((header_[1] & kMask) != 0 ? 4 : 0);
  return header_have_ == size;
}

std::uint64_t FrameCursor::PayloadLength() const {
  const std::uint8_t len7 = header_[1] & 0x7f;
  if (len7 < 126) return len7;
  const std::size_t bytes = len7 == 126 ? 2 : 8;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < bytes; ++i) n = n << 8 | header_[2 + i];
  return n;
}

bool FrameCursor::HeaderEndsRead() const {
  const std::uint8_t opcode = header_[0] & 0x0f;
  const bool fin = (header_[0] & kFin) != 0;
  // Refused by the layer: reserved bits (no extension is negotiated), reserved opcodes, a masked
  // frame from the server, a fragmented or long control frame.
  if ((header_[0] & kReserved) != 0 || (header_[1] & kMask) != 0) return true;
  if ((opcode > kOpcodeBinary && opcode < kOpcodeClose) || opcode > kOpcodePong) return true;
  if (opcode >= kOpcodeClose) {
    return !fin || PayloadLength() > kMaxControlPayload || opcode == kOpcodeClose;
  }
  // An empty final data frame ends the read with nothing.
  return fin && PayloadLength() == 0;
}

std::size_t FrameCursor::Take(std::span<const std::uint8_t> in) {
  std::size_t taken = 0;
  while (taken < in.size()) {
    if (!in_payload_) {
      header_[header_have_++] = in[taken++];
      if (!HeaderWhole()) continue;
      payload_left_ = PayloadLength();
      if (payload_left_ == 0) {
        header_have_ = 0;
        return taken;
      }
      in_payload_ = true;
      continue;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, in.size() - taken));
    if (DataFrame()) data_taken_ += n;
    taken += n;
    payload_left_ -= n;
    if (payload_left_ == 0) {
      in_payload_ = false;
      header_have_ = 0;
      return taken;
    }
  }
  return taken;
}

bool FrameCursor::ReachesData(std::span<const std::uint8_t> in) const {
  FrameCursor c = *this;
  std::size_t pos = 0;
  if (c.in_payload_ && c.DataFrame()) return !in.empty();
  while (pos < in.size()) {
    if (!c.in_payload_) {
      c.header_[c.header_have_++] = in[pos++];
      if (!c.HeaderWhole()) continue;
      if (c.HeaderEndsRead()) return true;
      c.payload_left_ = c.PayloadLength();
      if (c.payload_left_ == 0) {
        c.header_have_ = 0;  // an empty ping, pong or non-final data frame
        continue;
      }
      c.in_payload_ = true;
      if (c.DataFrame()) return pos < in.size();
      continue;
    }
    // A control frame's payload: the layer handles the frame once it is whole.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(c.payload_left_, in.size() - pos));
    pos += n;
    c.payload_left_ -= n;
    if (c.payload_left_ == 0) {
      c.in_payload_ = false;
      c.header_have_ = 0;
    }
  }
  return false;
}

}  // namespace engine::transport::internal
