/*
 * Parses the server's WebSocket frames one step at a time and builds the client's masked frames.
 * Next either hands on payload bytes of the current data frame, counting payload_left_ down, or,
 * at a frame boundary, checks a whole header and returns it. Control frames come back only once
 * whole, so their payload is one span. in_message_ carries fragmentation across calls.
 * WriteClientHeader and Mask stand apart from the reader: a writer builds the header, copies the
 * payload after it and masks that payload in place.
 */
#include "engine/transport/ws/frame.h"

#include <cstring>
#include <string>

namespace engine::transport::internal {

using Kind = FrameReader::Step::Kind;

base::Result<FrameReader::Step> FrameReader::Next(std::span<const std::uint8_t> in,
                                                  std::size_t max_data) {
  // Inside a data payload: hands on the least of payload_left_, the bytes in hand and max_data.
  // For example, 5000 left, 700 in hand and max_data 300 give 300. A zero in any of them consumes
  // nothing.
  if (payload_left_ > 0) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(payload_left_, std::min(in.size(), max_data)));
    if (n == 0) return Step{};
    payload_left_ -= n;
    return Step{Kind::kData, n, in.first(n)};
  }
  if (in.size() < 2) return Step{};
  const bool fin = (in[0] & 0x80) != 0;
  const std::uint8_t opcode = in[0] & 0x0f;
  if ((in[0] & 0x70) != 0) return base::Error::Msg("reserved bits set");
  if ((in[1] & 0x80) != 0) return base::Error::Msg("masked frame from the server");
  std::uint64_t length = in[1] & 0x7f;
  std::size_t header = 2;
  // 126 and 127 mean the length follows in 2 or 8 big-endian bytes. For example, 0x82 126 0x00
  // 0xC8 gives a length of 200 and a 4-byte header.
  if (length == 126 || length == 127) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    if (in.size() < 2 + bytes) return Step{};
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | in[2 + i];
    // Checked before the length is used anywhere, so a length is never taken past 2^63 - 1.
    if ((length >> 63) != 0) return base::Error::Msg("frame length out of range");
    header += bytes;
  }
  if (opcode >= 0x8) {
    if (opcode > kOpPong) return base::Error::Msg("unknown opcode " + std::to_string(opcode));
    if (!fin) return base::Error::Msg("fragmented control frame");
    if (length > 125) {
      return base::Error::Msg("control frame of " + std::to_string(length) + " bytes");
    }
    const std::size_t whole = header + static_cast<std::size_t>(length);
    if (in.size() < whole) return Step{};
    const std::span<const std::uint8_t> payload = in.subspan(header, whole - header);
    if (opcode == kOpPing) return Step{Kind::kPing, whole, payload};
    if (opcode == kOpClose) return Step{Kind::kClose, whole, payload};
    // A pong is consumed whole and handed on as a header, with no payload.
    return Step{Kind::kHeader, whole, {}};
  }
  if (opcode > kOpBinary) return base::Error::Msg("unknown opcode " + std::to_string(opcode));
  if (opcode == kOpContinuation && !in_message_) {
    return base::Error::Msg("continuation outside a message");
  }
  if (opcode != kOpContinuation && in_message_) {
    return base::Error::Msg("new message inside a fragmented one");
  }
  // An empty data frame leaves payload_left_ at 0, so the next call reads a header again.
  in_message_ = !fin;
  payload_left_ = length;
  return Step{Kind::kHeader, header, {}};
}

std::size_t WriteClientHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                              const std::uint8_t key[4]) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | opcode);
  // Picks the shortest length form: below 126 in the second byte, up to 0xffff in 2 bytes, else in
  // 8. Each form sets the mask bit 0x80.
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xffff) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[n++] = static_cast<std::uint8_t>(length >> shift);
    }
  }
  std::memcpy(out + n, key, 4);
  return n + 4;
}

void Mask(std::span<std::uint8_t> data, const std::uint8_t key[4]) {
  // Eight bytes at a time: the key repeated twice, in memory order.
  std::uint8_t wide[8];
  std::memcpy(wide, key, 4);
  std::memcpy(wide + 4, key, 4);
  std::uint64_t k;
  std::memcpy(&k, wide, 8);
  std::size_t i = 0;
  // Each step starts at a multiple of 8, so the doubled key stays in phase. The tail's i % 4
  // continues that same phase.
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    v ^= k;
    std::memcpy(data.data() + i, &v, 8);
  }
  for (; i < data.size(); ++i) data[i] ^= key[i % 4];
}

}  // namespace engine::transport::internal
