#pragma once
// WebSocket frames (RFC 6455) as the client side of a node's transport sees them: the server's
// frames walked in the bytes read from below, and the client's masked frames built for writing.
// The reader checks each header before anything is taken from it: the server must not mask,
// reserved bits must be clear (no extensions are negotiated), opcodes must be known, control
// frames must be final and at most 125 bytes, continuations must continue a message and a new
// message must not start inside one, and a 64-bit length must have its top bit clear. A length
// is only ever counted down, never allocated.
// Thread-compatible.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace engine::transport::internal {

inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xa;

// The longest header: two bytes, a 64-bit length and a masking key.
inline constexpr std::size_t kMaxFrameHeader = 14;
// The largest control frame: a two-byte header and 125 bytes of payload.
inline constexpr std::size_t kMaxControlFrame = 2 + 125;

class FrameReader {
 public:
  struct Step {
    enum class Kind {
      kNeedMore,  // `in` ends inside a header or a control frame: nothing consumed
      kData,      // `payload` is message data
      kHeader,    // a data frame's header, a pong, or an empty data frame: nothing to hand on
      kPing,      // `payload` is the ping's, to be echoed in a pong
      kClose,     // `payload` is the close frame's (status code and reason)
    };
    Kind kind = Kind::kNeedMore;
    std::size_t consumed = 0;                 // bytes of `in` this step used
    std::span<const std::uint8_t> payload{};  // a part of `in`
  };

  // Takes the next step in `in`, the bytes that follow those consumed so far; a data step hands
  // on at most `max_data` bytes (at least one when both are non-zero). Errors read
  // "masked frame from the server", "reserved bits set", "unknown opcode 3",
  // "fragmented control frame", "control frame of 126 bytes", "continuation outside a message",
  // "new message inside a fragmented one", "frame length out of range"; after one, the stream
  // is unusable.
  base::Result<Step> Next(std::span<const std::uint8_t> in, std::size_t max_data);

  // Payload bytes of the current data frame not handed on yet.
  std::uint64_t payload_left() const { return payload_left_; }
  // Counts `n` (at most payload_left()) payload bytes the caller read straight into its buffer.
  void TakeData(std::size_t n) { payload_left_ -= n; }
  // True when the bytes seen so far end exactly at a frame boundary.
  bool AtBoundary() const { return payload_left_ == 0; }

 private:
  std::uint64_t payload_left_ = 0;
  bool in_message_ = false;  // a data frame without FIN was seen; continuations follow
};

// Writes a final client frame's header for `length` payload bytes with masking key `key` into
// `out` (at least kMaxFrameHeader bytes) and returns its size.
std::size_t WriteClientHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                              const std::uint8_t key[4]);

// Masks `data` in place with `key` (the same call unmasks).
void Mask(std::span<std::uint8_t> data, const std::uint8_t key[4]);

}  // namespace engine::transport::internal
