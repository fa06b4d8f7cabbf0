#pragma once
// Where the server's WebSocket frames begin and end in the bytes read from below, so that the
// WebSocket layer can be handed bytes up to the end of one frame at a time and the adapter knows
// what the layer holds. It reads only the frame headers (RFC 6455: FIN, opcode, the 7-bit,
// 16-bit or 64-bit payload length, an optional masking key); checking them is the WebSocket
// layer's job.
// Thread-compatible.
#include <cstddef>
#include <cstdint>
#include <span>

namespace engine::transport::internal {

class FrameCursor {
 public:
  // Takes bytes from the front of `in` up to the end of the current frame and returns how many
  // (all of `in` when the frame goes on past it; at least one when `in` is not empty).
  std::size_t Take(std::span<const std::uint8_t> in);
  // True when `in`, the bytes that follow those taken, reaches a byte the WebSocket layer would
  // return without reading further: a data frame's payload, or a frame that ends the read (an
  // empty final data frame, a close frame, a header the layer refuses). Control frames on the
  // way (ping, pong) are skipped as the layer would handle them.
  bool ReachesData(std::span<const std::uint8_t> in) const;
  // Payload bytes of the current frame not taken yet (0 while in a header).
  std::uint64_t payload_left() const { return in_payload_ ? payload_left_ : 0; }
  // Payload bytes of data frames (continuation, text, binary) taken so far.
  std::uint64_t data_taken() const { return data_taken_; }

 private:
  // True when the header gathered so far is whole.
  bool HeaderWhole() const;
  // A whole header ends a read by itself (see ReachesData).
  bool HeaderEndsRead() const;
  bool DataFrame() const { return (header_[0] & 0x0f) < 8; }
  std::uint64_t PayloadLength() const;

  std::uint8_t header_[14] = {};
  std::size_t header_have_ = 0;  // header bytes gathered; a payload follows once whole
  bool in_payload_ = false;
  std::uint64_t payload_left_ = 0;
  std::uint64_t data_taken_ = 0;
};

}  // namespace engine::transport::internal
