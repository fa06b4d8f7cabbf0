/*
 * Checks the AnyTLS framing against recorded vectors and small hand-made schemes. It covers the
 * default scheme's text, hash, stop and auth packet; the shaped writes of packets 1 and 2; how
 * Shape cuts, pads and stops; and how ParseFrame walks known and unknown commands. Random sizes
 * are fixed through `pick`, so each output is exact.
 */
#include "engine/outbound/anytls/frame.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/core/socks_address.h"
#include "engine/outbound/shadowsocks/testing/vectors.h"

namespace engine::outbound::anytls {
namespace {

using testing::ToBytes;
using testing::Unhex;
using testing::VectorString;

// Picks the sizes a vector chose, in order.
struct Choices {
  std::vector<std::size_t> sizes;
  std::size_t next = 0;
  // Returns the listed sizes in call order and ignores the bounds. `at` throws once Shape asks for
  // more sizes than were listed, which fails the test.
  std::size_t operator()(std::size_t, std::size_t) { return sizes.at(next++); }
};

TEST(AnyTlsFrameTest, DefaultSchemeAndAuthPacket) {
  const PaddingScheme& scheme = PaddingScheme::Default();
  EXPECT_EQ(scheme.text(), VectorString("anytls.default_padding_scheme_text"));
  EXPECT_EQ(scheme.md5(), VectorString("anytls.default_padding_scheme_md5"));
  EXPECT_EQ(scheme.stop(), 8u);
  // Line "0=30-30" gives 30 without consulting `pick`.
  const std::size_t n = scheme.AuthPadding([](std::size_t lo, std::size_t) { return lo; });
  EXPECT_EQ(n, 30u);
  EXPECT_EQ(base::HexEncode(AuthPacket(VectorString("anytls.password"), n)),
            VectorString("anytls.packet0_auth.bytes"));
}

TEST(AnyTlsFrameTest, ShapedPacketsKnownAnswers) {
  const PaddingScheme& scheme = PaddingScheme::Default();
  // Packet 1: settings, SYN and the address, padded to the chosen 200 bytes.
  Bytes b;
  AppendFrame(kSettings, 0, ToBytes(VectorString("anytls.packet1.settings_text")), b);
  AppendFrame(kSyn, 1, {}, b);
  std::string address;
  ASSERT_TRUE(AppendSocksAddress(Destination::Name("example.com", 443), address));
  AppendFrame(kPsh, 1, ToBytes(address), b);
  EXPECT_EQ(base::HexEncode(b), VectorString("anytls.packet1.unpadded"));
  Choices one{{200}};
  std::vector<Bytes> writes = scheme.Shape(1, b, std::ref(one));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(base::HexEncode(writes[0]), VectorString("anytls.packet1.tls_writes.0"));

  // Packet 2: the first user data fits the first size; the check mark ends the packet.
  Bytes data;
  AppendFrame(kPsh, 1, ToBytes(VectorString("anytls.packet2.user_data_ascii")), data);
  Choices two{{450, 600, 700}};
  writes = scheme.Shape(2, data, std::ref(two));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(base::HexEncode(writes[0]), VectorString("anytls.packet2.tls_writes.0"));
}

TEST(AnyTlsFrameTest, ShapingCutsPadsAndStops) {
  const PaddingScheme scheme = *PaddingScheme::Parse("stop=3\n1=10-10,c,20-20\n2=5-5,30-30");
  Bytes big(25, 0xab);
  auto lo = [](std::size_t l, std::size_t) { return l; };
  struct Case {
    const char* label;
    std::uint32_t packet;
    Bytes b;
    std::vector<std::size_t> sizes;  // of the writes
  };
  const Case cases[] = {
      {"cut at the first size; the rest fits the second, too short for a waste frame",
       1,
       big,
       {10, 15}},
      {"fits the first size: padded, then the check mark stops", 1, Bytes(2, 1), {10}},
      {"empty: waste frames for each size", 2, {}, {12, 37}},
      {"after stop: unshaped", 3, big, {25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Bytes> writes = scheme.Shape(c.packet, c.b, lo);
    std::vector<std::size_t> sizes;
    for (const Bytes& w : writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  // Parse fails without a stop line and on items that are not numbers.
  EXPECT_FALSE(PaddingScheme::Parse("0=30-30"));
  EXPECT_FALSE(PaddingScheme::Parse("stop=2\n1=x-y"));
}

TEST(AnyTlsFrameTest, ParseFrameTakesKnownAndUnknownCommands) {
  Bytes in;
  AppendFrame(kPsh, 7, ToBytes("abc"), in);
  // Command 42 is unknown, so 0x12 0x34 must not be read as a length.
  const Bytes unknown = {42, 0, 0, 0, 1, 0x12, 0x34};  // length bytes are not data
  in.insert(in.end(), unknown.begin(), unknown.end());
  AppendFrame(kFin, 7, {}, in);
  std::span<const std::uint8_t> rest = in;
  std::vector<std::pair<int, std::size_t>> seen;
  while (auto f = ParseFrame(rest)) {
    seen.emplace_back(f->command, f->data.size());
    rest = rest.subspan(f->size);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::size_t>>{{kPsh, 3}, {42, 0}, {kFin, 0}}));
  EXPECT_TRUE(rest.empty());
  const Bytes partial = {kPsh, 0, 0, 0, 1, 0, 5, 'a'};
  // The header promises 5 data bytes but only 1 follows, so no frame is returned.
  EXPECT_FALSE(ParseFrame(partial));
  // "bad" has no '=' and is skipped without disturbing the other keys.
  EXPECT_EQ(ParseSettings("v=2\nclient=x/1\nbad")["client"], "x/1");
}

}  // namespace
}  // namespace engine::outbound::anytls
