#pragma once
// AnyTLS framing, apart from any I/O: the authentication packet, the frames of the session layer
// (command, stream id, 16-bit length, data), the settings text and the padding scheme that
// shapes a session's first writes.
// Thread-safe: pure functions and immutable values.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace engine::outbound::anytls {

using Bytes = std::vector<std::uint8_t>;

// Commands.
inline constexpr std::uint8_t kWaste = 0;
inline constexpr std::uint8_t kSyn = 1;
inline constexpr std::uint8_t kPsh = 2;
inline constexpr std::uint8_t kFin = 3;
inline constexpr std::uint8_t kSettings = 4;
inline constexpr std::uint8_t kAlert = 5;
inline constexpr std::uint8_t kUpdatePaddingScheme = 6;
inline constexpr std::uint8_t kSynAck = 7;
inline constexpr std::uint8_t kHeartRequest = 8;
inline constexpr std::uint8_t kHeartResponse = 9;
inline constexpr std::uint8_t kServerSettings = 10;

inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::size_t kMaxFrameData = 0xFFFF;

// Appends one frame. REQUIRES: data.size() <= kMaxFrameData.
void AppendFrame(std::uint8_t command, std::uint32_t stream_id, std::span<const std::uint8_t> data,
                 Bytes& out);

struct Frame {
  std::uint8_t command = 0;
  std::uint32_t stream_id = 0;
  std::span<const std::uint8_t> data;  // into the parsed input
  std::size_t size = 0;                // bytes of the input the frame took
};
// The frame at the start of `in`, or nullopt when `in` ends before it does. A command this side
// does not know is taken as carrying no data (its length bytes are not data), as the reference
// receivers do. Never fails: every 7-byte header is a frame.
std::optional<Frame> ParseFrame(std::span<const std::uint8_t> in);

// `key=value` lines joined by "\n"; lines without "=" are skipped.
std::map<std::string, std::string> ParseSettings(std::string_view text);

class PaddingScheme {
 public:
  struct Item {
    bool check = false;  // "c"
    std::size_t lo = 0, hi = 0;  // a size in [lo, hi), or exactly lo when hi <= lo
  };

  // Errors: a text without a valid "stop" line, or an item that is neither "c" nor "a-b".
  static base::Result<PaddingScheme> Parse(std::string text);
  // The built-in scheme.
  static const PaddingScheme& Default();

  const std::string& text() const { return text_; }
  // Lower-case hex MD5 of the text's exact bytes.
  const std::string& md5() const { return md5_; }
  std::uint32_t stop() const { return stop_; }
  // The padding length of the authentication packet (line 0's first size).
  std::size_t AuthPadding(const std::function<std::size_t(std::size_t, std::size_t)>& pick) const;

  // The TLS writes for packet number `n` carrying `b`. `pick(lo, hi)` chooses a size in [lo, hi)
  // (lo when hi <= lo).
  std::vector<Bytes> Shape(std::uint32_t n, Bytes b,
                           const std::function<std::size_t(std::size_t, std::size_t)>& pick) const;

 private:
  std::string text_;
  std::string md5_;
  std::uint32_t stop_ = 0;
  std::map<std::uint32_t, std::vector<Item>> lines_;
};

// The default scheme's text, byte for byte.
inline constexpr std::string_view kDefaultPaddingScheme =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

// Packet 0: SHA-256(password), a 2-byte padding length, that many zero bytes.
Bytes AuthPacket(std::string_view password, std::size_t padding);

// The client's settings text: "v=2", "client=<client>", "padding-md5=<md5>".
std::string SettingsText(std::string_view client, const PaddingScheme& scheme);

}  // namespace engine::outbound::anytls
