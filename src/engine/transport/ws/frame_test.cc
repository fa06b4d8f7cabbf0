/*
 * Checks FrameReader on hand-built server frames, and on frames built by WriteClientHeader and
 * Mask and then read back. Walk turns a byte sequence into one string of data, pings, closes and
 * the first error. Each case is walked with reads of 1000 bytes and of one byte, and both must
 * give the same text.
 */
#include "engine/transport/ws/frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::transport::internal {
namespace {

using Kind = FrameReader::Step::Kind;
using Bytes = std::vector<std::uint8_t>;

// Walks `in` with reads of `max_data` and returns the data, "<ping:...>" and "<close>" in order,
// or "error: ..." at the first refusal.
std::string Walk(const Bytes& in, std::size_t max_data = 1000) {
  FrameReader reader;
  std::string out;
  std::span<const std::uint8_t> rest(in);
  for (;;) {
    base::Result<FrameReader::Step> step = reader.Next(rest, max_data);
    if (!step) return out + "error: " + step.error().message();
    const std::string payload(step->payload.begin(), step->payload.end());
    // Input that ends inside a frame just stops the walk, keeping what was handed on so far.
    if (step->kind == Kind::kNeedMore) return out;
    if (step->kind == Kind::kData) out += payload;
    if (step->kind == Kind::kPing) out += "<ping:" + payload + ">";
    if (step->kind == Kind::kClose) out += "<close>";
    // Header and pong steps add nothing to the output, but they still move past their bytes.
    rest = rest.subspan(step->consumed);
  }
}

TEST(FrameReaderTest, WalksMessagesAndControlFramesAndRefusesBadHeaders) {
  struct Case {
    const char* what;
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {"a message in two fragments with a ping between",
       {0x02, 2, 'a', 'b', 0x89, 1, 'p', 0x80, 1, 'c', 0x8a, 0, 0x88, 2, 3, 0xe8},
       "ab<ping:p>c<close>"},
      {"a 16-bit length", [] {
         Bytes b = {0x82, 126, 0, 200};
         b.resize(b.size() + 200, 'x');
         return b;
       }(), std::string(200, 'x')},
      {"a 64-bit length, cut short", {0x82, 127, 0, 0, 0, 0, 0, 0, 0, 5, 'a', 'b'}, "ab"},
      {"a header cut short", {0x82, 126, 0}, ""},
      {"an empty message", {0x82, 0, 0x82, 1, 'z'}, "z"},
      {"masked by the server", {0x82, 0x81, 1, 2, 3, 4, 'a'}, "error: masked frame from the server"},
      {"reserved bits", {0xc2, 0}, "error: reserved bits set"},
      {"an unknown data opcode", {0x83, 0}, "error: unknown opcode 3"},
      {"an unknown control opcode", {0x8b, 0}, "error: unknown opcode 11"},
      {"a fragmented ping", {0x09, 0}, "error: fragmented control frame"},
      {"a long ping", {0x89, 126, 0, 126}, "error: control frame of 126 bytes"},
      {"a stray continuation", {0x80, 0}, "error: continuation outside a message"},
      {"a message inside a message", {0x02, 1, 'a', 0x82, 0}, "aerror: new message inside a fragmented one"},
      {"a length with its top bit", {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0},
       "error: frame length out of range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Walk(c.in), c.want) << c.what;
    EXPECT_EQ(Walk(c.in, 1), c.want) << c.what << ", one byte per read";
  }
}

// The client's frames, read back by the reader after unmasking: every length form.
TEST(FrameReaderTest, ClientFramesRoundTrip) {
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  // Sizes straddle each length form: 125 is the last 7-bit length, 126 the first 16-bit, 65535 the
  // last 16-bit and 65536 the first 64-bit.
  for (const std::size_t size : {0ul, 1ul, 125ul, 126ul, 65535ul, 65536ul, 70001ul}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    // Sized for the longest header, then cut to the real header size once it is known.
    Bytes frame(kMaxFrameHeader + size);
    const std::size_t header = WriteClientHeader(frame.data(), kOpBinary, size, key);
    std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(header));
    Mask({frame.data() + header, size}, key);
    frame.resize(header + size);
    ASSERT_EQ(frame[1] & 0x80, 0x80) << "masked";
    // As a server would see it: unmask, and clear the mask bit and key.
    Mask({frame.data() + header, size}, key);
    frame[1] &= 0x7f;
    frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(header) - 4,
                frame.begin() + static_cast<std::ptrdiff_t>(header));
    // Reads of 1 << 20 exceed the largest payload, 70001 bytes, so the walk checks the whole
    // payload at once.
    EXPECT_EQ(Walk(frame, 1 << 20), payload) << size;
  }
}

}  // namespace
}  // namespace engine::transport::internal
