#pragma once
// The vision flow as pure state machines, with no I/O: the inner-TLS filter both directions
// share, the framer (a side's writer) and the unframer (a side's reader). VlessStream drives them
// for the client, the test server for the server; the two sides are symmetrical.
//
// A frame is [user id 16, first frame of a direction only] command u8 | content length u16 |
// padding length u16 | content | padding (zeros). Command 00 continues padding, 01 ends it
// (plain payload inside the outer TLS follows), 02 ends it and the outer TLS in that direction
// (raw inner-TLS bytes on the socket follow).
//
// Thread-compatible: one VisionFilter, writer and reader per connection, all used from the
// connection's strand; the writer reads the verdict the reader's filter reached, which is why
// they share the filter by reference.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.h"
#include "engine/outbound/vless/request.h"

namespace engine::outbound {

// The first frame of a direction does not start with the expected user id.
inline constexpr base::ErrorKind ErrVisionBadUserId{"vision: first frame has a wrong user id"};

// Padding parameters (the defaults; servers may change theirs, our node entries cannot).
inline constexpr std::size_t kVisionLongPaddingBelow = 900;  // content length for long padding
inline constexpr std::uint32_t kVisionLongRandom = 500;      // long: r in [0, 500)
inline constexpr std::size_t kVisionLongBase = 900;          // long: P = r + 900 - C
inline constexpr std::uint32_t kVisionShortRandom = 256;     // otherwise: r in [0, 256)
inline constexpr std::size_t kVisionMaxFrame = 8192;         // id + header + content + padding
inline constexpr std::size_t kVisionSplitAt = kVisionMaxFrame - 21;  // chunks this long are split

inline constexpr std::uint8_t kVisionContinue = 0x00;
inline constexpr std::uint8_t kVisionEnd = 0x01;
inline constexpr std::uint8_t kVisionDirect = 0x02;

// A uniform draw in [0, bound). Injectable so tests reproduce frames byte for byte.
using VisionRandom = std::function<std::uint32_t(std::uint32_t bound)>;
// Draws from OpenSSL's generator.
VisionRandom DefaultVisionRandom();

// P for content length `c` given the draw r (r < 500 for long padding, < 256 otherwise).
std::size_t VisionPaddingLength(std::size_t content_len, bool long_padding, std::uint32_t r);

// Appends one frame to `out`; `id` non-null prefixes the user id.
void AppendVisionFrame(std::string& out, const VlessUserId* id, std::uint8_t command,
                       std::span<const std::uint8_t> content, std::size_t padding_len);

// Inner-TLS inspection shared by both directions of a connection. Up to 8 chunks (in either
// direction) are looked at; client data reveals a ClientHello (is_tls), server data a
// ServerHello and whether the inner session is TLS 1.3 with a suite that may go direct.
class VisionFilter {
 public:
  void InspectClientData(std::span<const std::uint8_t> chunk);
  void InspectServerData(std::span<const std::uint8_t> chunk);

  bool is_tls() const { return is_tls_; }
  bool tls12_or_above() const { return tls12_or_above_; }
  bool enable_direct() const { return enable_direct_; }
  int packets_to_filter() const { return packets_to_filter_; }
  bool inspecting() const { return packets_to_filter_ > 0 && !verdict_; }

 private:
  int packets_to_filter_ = 8;
  bool verdict_ = false;
  bool is_tls_ = false;
  bool tls12_or_above_ = false;
  bool enable_direct_ = false;
  std::size_t server_hello_left_ = 0;  // ServerHello bytes still to search for supported_versions
  std::uint16_t cipher_suite_ = 0;
};

enum class VisionSide { kClient, kServer };

// One direction's writer. `side` says whose data it carries (the client's uplink or the
// server's downlink), which decides how the filter reads it.
class VisionWriter {
 public:
  enum class Mode {
    kPadding,  // Frame() each write
    kPlain,    // write unframed through the outer TLS
    kDirect,   // write raw to the socket; the frame with command 02 has gone out
  };

  // `id` is the client's user id, sent at the start of the first frame in both directions.
  // With `direct_possible` false (no raw access to the socket below) the writer ends padding
  // with 01 where it would have gone direct.
  VisionWriter(VisionFilter& filter, const VlessUserId& id, VisionSide side, VisionRandom random,
               bool direct_possible = true)
      : filter_(filter),
        id_(id),
        side_(side),
        random_(std::move(random)),
        direct_possible_(direct_possible) {}

  Mode mode() const { return mode_; }
  // REQUIRES: mode() == kPadding. Returns what goes through the outer TLS for one local write
  // (framed chunks, possibly followed by unframed ones); mode() tells what comes after.
  std::string Frame(std::span<const std::uint8_t> data);
  // REQUIRES: mode() == kPadding and nothing framed yet. The first frame when the local side
  // had nothing to send: no content, command 00, long padding.
  std::string EmptyFirstFrame();

 private:
  void Put(std::string& out, std::uint8_t command, std::span<const std::uint8_t> content,
           bool long_padding);

  VisionFilter& filter_;
  VlessUserId id_;
  VisionSide side_;
  VisionRandom random_;
  bool direct_possible_;
  bool first_ = true;
  Mode mode_ = Mode::kPadding;
};

// One direction's reader: strips frames from the stream the peer's writer produced.
class VisionReader {
 public:
  enum class State {
    kFramed,  // frames follow
    kPlain,   // command 01 seen: everything after is payload inside the outer TLS
    kDirect,  // command 02 seen: the outer TLS has ended in this direction; raw bytes follow
  };

  // `side` is whose data this reader receives (kServer for the client's downlink).
  VisionReader(VisionFilter& filter, const VlessUserId& id, VisionSide side)
      : filter_(filter), id_(id), side_(side) {}

  // Unframes `in`, appending payload to `out`. Bytes after the frame that ends the framing
  // are payload too (for kDirect: the first raw bytes, normally none). Errors:
  // ErrVisionBadUserId.
  base::Result<void> Feed(std::span<const std::uint8_t> in, std::string& out);
  State state() const { return state_; }

 private:
  VisionFilter& filter_;
  VlessUserId id_;
  VisionSide side_;
  State state_ = State::kFramed;
  std::size_t id_seen_ = 0;  // user id bytes matched so far
  std::uint8_t header_[5] = {};
  std::size_t header_have_ = 0;
  std::uint8_t command_ = 0;
  std::size_t content_left_ = 0;
  std::size_t padding_left_ = 0;
};

}  // namespace engine::outbound
