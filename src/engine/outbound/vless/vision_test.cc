#include "engine/outbound/vless/vision.h"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "engine/core/testing/scripted_stream.h"
#include "engine/outbound/vless/vless_stream.h"

namespace engine::outbound {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The vectors live with the REALITY module, which shares the file.
const rapidjson::Document& Vectors() {
  static const rapidjson::Document doc = [] {
    rapidjson::Document d;
    const char* root = std::getenv("VELN_TEST_SOURCE_DIR");
    std::ifstream file(std::string(root ? root : ".") +
                       "/src/engine/tls/reality/testdata/reality-vless.json");
    std::stringstream text;
    text << file.rdbuf();
    d.Parse(text.str().c_str());
    if (d.HasParseError() || !d.IsObject()) {
      ADD_FAILURE() << "cannot read reality-vless.json (VELN_TEST_SOURCE_DIR)";
      d.SetObject();
    }
    return d;
  }();
  return doc;
}

const VlessUserId kId = [] {
  VlessUserId id{};
  const Bytes b = FromHex("b831381d63244d53ad4f8cda48b30811");
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}();

// Hands out the given draws in order, then zeros; records the bounds asked for.
struct Draws {
  std::deque<std::uint32_t> values;
  std::vector<std::uint32_t> bounds;
  VisionRandom Fn() {
    return [this](std::uint32_t bound) {
      bounds.push_back(bound);
      if (values.empty()) return 0u;
      const std::uint32_t v = values.front();
      values.pop_front();
      return v;
    };
  }
};

// A TLS record of `type` with `body`.
std::string Record(std::uint8_t type, const std::string& body) {
  std::string r = {static_cast<char>(type), 0x03, 0x03, static_cast<char>(body.size() >> 8),
                   static_cast<char>(body.size() & 0xff)};
  return r + body;
}

// An inner ServerHello: legacy version, random, 32-byte session id, `suite`, compression, and a
// supported_versions extension for TLS 1.3 when `tls13`.
std::string ServerHello(std::uint16_t suite, bool tls13) {
  std::string body = "\x03\x03" + std::string(32, 'r') + "\x20" + std::string(32, 's');
  body += {static_cast<char>(suite >> 8), static_cast<char>(suite & 0xff), 0x00};
  const std::string ext =
      tls13 ? std::string("\x00\x2b\x00\x02\x03\x04", 6) : std::string("\xff\x01\x00\x01\x00", 5);
  body += {0x00, static_cast<char>(ext.size())};
  body += ext;
  std::string hs = {0x02, 0x00, static_cast<char>(body.size() >> 8),
                    static_cast<char>(body.size() & 0xff)};
  return Record(0x16, hs + body);
}

TEST(VisionTest, FrameVectors) {
  const auto& frames = Vectors()["vision"]["frames"];
  ASSERT_TRUE(frames.IsArray());
  // Frame 0: the first uplink frame carrying an inner ClientHello, long padding.
  {
    VisionFilter filter;
    Draws draws{{frames[0]["random_draw_r"].GetUint()}, {}};
    VisionWriter writer(filter, kId, VisionSide::kClient, draws.Fn());
    const Bytes content = FromHex(frames[0]["content_hex"].GetString());
    EXPECT_EQ(writer.Frame(content), Str(FromHex(frames[0]["frame_hex"].GetString())));
    EXPECT_TRUE(filter.is_tls());
    EXPECT_EQ(draws.bounds, std::vector<std::uint32_t>{500});
    EXPECT_EQ(writer.mode(), VisionWriter::Mode::kPadding);
  }
  // Frame 1: nothing to send in time.
  {
    VisionFilter filter;
    Draws draws{{frames[1]["random_draw_r"].GetUint()}, {}};
    VisionWriter writer(filter, kId, VisionSide::kClient, draws.Fn());
    EXPECT_EQ(writer.EmptyFirstFrame(), Str(FromHex(frames[1]["frame_hex"].GetString())));
  }
  // Frames 2 and 3 fix P directly (short padding with their draws).
  for (int i : {2, 3}) {
    const auto& f = frames[i];
    const Bytes want = FromHex(f["frame_hex"].GetString());
    const std::size_t p =
        VisionPaddingLength(f["content_len"].GetUint(), false, f["random_draw_r"].GetUint());
    EXPECT_EQ(p, f["padding_len"].GetUint());
    std::string out;
    const Bytes content(want.begin() + 5, want.begin() + 5 + f["content_len"].GetUint());
    AppendVisionFrame(out, nullptr, want[0], content, p);
    EXPECT_EQ(out, Str(want));
  }
  // The long rule's bounds: C + P between 900 and 1399 below 900; never past 8192 per frame.
  EXPECT_EQ(VisionPaddingLength(0, true, 0), 900u);
  EXPECT_EQ(VisionPaddingLength(899, true, 499), 500u);
  EXPECT_EQ(VisionPaddingLength(900, true, 255), 255u);
  EXPECT_EQ(VisionPaddingLength(8100, false, 255), 71u);
}

// The first write of a vision connection: request header and first frame in one write.
TEST(VisionTest, FirstUplinkWriteVector) {
  const auto& v = Vectors()["vision"];
  auto req = EncodeVlessRequest(kId, VlessFlow::kVision, kVlessCommandTcp,
                                Destination::Name("example.com", 443));
  ASSERT_TRUE(req);
  auto below = std::make_unique<testing::ScriptedStream>(std::vector<std::string>{});
  testing::ScriptedStream* raw = below.get();
  Draws draws{{v["frames"][0]["random_draw_r"].GetUint()}, {}};
  VlessStream stream(
      std::move(below),
      VlessStreamOptions{kId, VlessFlow::kVision, *req, kVlessCoalesceWait, draws.Fn(), {}},
      nullptr);
  const std::string content = Str(FromHex(v["frames"][0]["content_hex"].GetString()));
  net::io_context io;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { (void)co_await stream.Write(net::buffer(content)); },
      net::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(raw->written(), Str(FromHex(v["first_uplink_write"]["hex"].GetString())));
}

// The unframer over the vector stream, split at every point: content, then raw bytes after 02.
TEST(VisionTest, UnpadVectorAtEverySplit) {
  const auto& v = Vectors()["vision"]["unpad_example"];
  const std::string stream = Str(FromHex(v["stream_hex"].GetString()));
  const std::string want = Str(FromHex(v["expected_content_hex"].GetString()));
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    VisionFilter filter;
    VisionReader reader(filter, kId, VisionSide::kClient);
    std::string out;
    ASSERT_TRUE(reader.Feed(Span(stream.substr(0, split)), out));
    ASSERT_TRUE(reader.Feed(Span(stream.substr(split)), out));
    ASSERT_EQ(out, want) << split;
    EXPECT_EQ(reader.state(), VisionReader::State::kDirect);
  }
  VisionFilter filter;
  VisionReader reader(filter, kId, VisionSide::kServer);
  std::string out;
  std::string wrong = stream;
  wrong[15] ^= 1;
  auto r = reader.Feed(Span(wrong), out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrVisionBadUserId));
}

// The inner handshake decides what ends padding: 02 for TLS 1.3 with a direct-capable suite,
// 01 for 0x1305, for TLS 1.2, and when this side has no socket access.
TEST(VisionTest, InnerTlsDecidesTheSwitch) {
  const std::string hello = Record(0x16, std::string("\x01\x00\x00\x04\x03\x03\x00\x00", 8));
  const std::string app = Record(0x17, "inner application data");
  const struct {
    std::uint16_t suite;
    bool tls13;
    bool direct_possible;
    std::uint8_t command;
    VisionWriter::Mode mode;
  } cases[] = {
      {0x1301, true, true, kVisionDirect, VisionWriter::Mode::kDirect},
      {0x1303, true, true, kVisionDirect, VisionWriter::Mode::kDirect},
      {0x1305, true, true, kVisionEnd, VisionWriter::Mode::kPlain},
      {0xc02f, false, true, kVisionEnd, VisionWriter::Mode::kPlain},
      {0x1301, true, false, kVisionEnd, VisionWriter::Mode::kPlain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    // Client side: the uplink writer, and the downlink reader whose filter sees the ServerHello.
    VisionFilter filter;
    Draws draws;
    VisionWriter writer(filter, kId, VisionSide::kClient, draws.Fn(), c.direct_possible);
    VisionReader reader(filter, kId, VisionSide::kServer);
    (void)writer.Frame(Span(hello));
    std::string down;
    AppendVisionFrame(down, &kId, kVisionContinue, Span(ServerHello(c.suite, c.tls13)), 3);
    std::string got;
    ASSERT_TRUE(reader.Feed(Span(down), got));
    EXPECT_EQ(got, ServerHello(c.suite, c.tls13));
    EXPECT_EQ(filter.enable_direct(), c.tls13 && c.suite != 0x1305);

    const std::string two = app + app;  // one write of two whole records, one chunk
    const std::string framed = writer.Frame(Span(two));
    ASSERT_GE(framed.size(), 5u);
    EXPECT_EQ(static_cast<std::uint8_t>(framed[0]), c.command);
    // Long padding for the frame that ends padding: body of 900 to 1399 bytes.
    const std::size_t body = framed.size() - 5;
    EXPECT_GE(body, 900u);
    EXPECT_LT(body, 1400u);
    EXPECT_EQ(writer.mode(), c.mode);
  }
}

// Traffic that is not TLS ends padding after the filter's budget, with 01, rest unframed.
TEST(VisionTest, NonTlsEndsPaddingWithinEightChunks) {
  VisionFilter filter;
  Draws draws;
  VisionWriter writer(filter, kId, VisionSide::kClient, draws.Fn());
  VisionFilter peer_filter;
  VisionReader reader(peer_filter, kId, VisionSide::kClient);
  std::string wire;
  int writes = 0;
  for (; writes < 20 && writer.mode() == VisionWriter::Mode::kPadding; ++writes) {
    wire += writer.Frame(Span("GET / HTTP/1.1\r\n" + std::to_string(writes)));
  }
  EXPECT_LE(writes, 8);
  EXPECT_EQ(writer.mode(), VisionWriter::Mode::kPlain);
  wire += "tail";
  std::string got;
  ASSERT_TRUE(reader.Feed(Span(wire), got));
  EXPECT_EQ(reader.state(), VisionReader::State::kPlain);
  EXPECT_EQ(got.substr(got.size() - 4), "tail");
}

// A large write: chunks of at most 8192, split at the last inner record header; every frame fits
// 8192 bytes and the reader gets the bytes back in order.
TEST(VisionTest, LargeWritesAreChunked) {
  std::string data;
  for (int i = 0; data.size() < 20000; ++i) {
    data += Record(
        0x17, std::string(static_cast<std::size_t>(1000 + i), static_cast<char>('a' + i % 26)));
  }
  data.resize(20000);
  VisionFilter filter;
  Draws draws;
  VisionWriter writer(filter, kId, VisionSide::kClient, draws.Fn());
  const std::string framed = writer.Frame(Span(data));
  std::size_t p = 16;
  std::size_t frames = 0;
  std::size_t first_content = 0;
  for (; p < framed.size() && frames < 100; ++frames) {
    const std::size_t c = std::size_t{static_cast<std::uint8_t>(framed[p + 1])} << 8 |
                          static_cast<std::uint8_t>(framed[p + 2]);
    const std::size_t pad = std::size_t{static_cast<std::uint8_t>(framed[p + 3])} << 8 |
                            static_cast<std::uint8_t>(framed[p + 4]);
    if (frames == 0) first_content = c;
    EXPECT_LE(5 + c + pad + (frames == 0 ? 16 : 0), 8192u);
    p += 5 + c + pad;
  }
  EXPECT_EQ(p, framed.size());
  EXPECT_GE(frames, 3u);
  // The first 8192 bytes were split at the last record header inside them.
  const std::size_t last_header = data.substr(0, 8192).rfind("\x17\x03\x03");
  EXPECT_EQ(first_content, last_header >= 21 && last_header <= 8171 ? last_header : 4096);
  VisionFilter peer_filter;
  VisionReader reader(peer_filter, kId, VisionSide::kClient);
  std::string got;
  ASSERT_TRUE(reader.Feed(Span(framed), got));
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace engine::outbound
