/*
 * Tests the gRPC framing: it is checked against the reference vectors, reassembly is tried at many
 * split sizes, unknown and repeated protobuf fields must be tolerated, malformed input must be
 * refused, and service names must be percent-encoded. The vector test reads its JSON from under
 * the directory named by VELN_TEST_SOURCE_DIR and fails at once when that variable is unset. The
 * other tests build their input in place with AppendGrpcHunk or literal bytes.
 */
#include "engine/transport/grpc/framing.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "base/strings.h"

namespace engine::transport {
namespace {

// The bytes of a hex text, as a string.
std::string Unhex(std::string_view hex) {
  // Invalid hex yields an empty string, so a bad vector shows up as a payload mismatch rather than
  // a crash.
  const std::vector<std::uint8_t> b = base::HexDecode(hex).value_or(std::vector<std::uint8_t>());
  return std::string(b.begin(), b.end());
}

// 300 bytes counting 0..255 and then 0..43: long enough that its protobuf length needs a two-byte
// varint, since anything over 127 does.
std::string Len300() {
  std::string s(300, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i & 0xff);
  return s;
}

// The known answers of the protocol reference, vectors/transports.json "grpc_gun".
TEST(GrpcVectorsTest, MessagesAndPathMatch) {
  const char* root = std::getenv("VELN_TEST_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "VELN_TEST_SOURCE_DIR is not set";
  std::ifstream file(std::string(root) + "/src/engine/transport/grpc/testdata/transports.json");
  std::stringstream text;
  text << file.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  ASSERT_FALSE(doc.HasParseError());
  const auto& vectors = doc["grpc_gun"];
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", "hello"}, {"empty", ""}, {"len300", Len300()}};
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    // Each case is checked both ways: the encoding must equal the vector's hex, and feeding that
    // hex back must return the payload and end on a boundary.
    const std::string want = vectors[name.c_str()]["message"].GetString();
    std::string got;
    AppendGrpcHunk(payload, got);
    EXPECT_EQ(base::HexEncode(got), want);
    GrpcMessageReader reader;
    std::string out;
    ASSERT_TRUE(reader.Feed(Unhex(want), out));
    EXPECT_EQ(out, payload);
    EXPECT_TRUE(reader.AtBoundary());
  }
  EXPECT_EQ(GrpcTunPath("example.Tunnel"), vectors["path_for_service_name_example"].GetString());
}

TEST(GrpcFramingTest, ReassemblesAnySplit) {
  std::string wire;
  AppendGrpcHunk("first", wire);
  // An empty message adds nothing to the output but must still be consumed whole, or the reader
  // would not end at a boundary.
  AppendGrpcHunk("", wire);
  AppendGrpcHunk(Len300(), wire);
  const std::string want = "first" + Len300();
  // Step 1 splits even the 5-byte headers; 1000 is longer than the whole wire (12 + the empty
  // message + 308 bytes), so it arrives in a single Feed.
  for (std::size_t step : {1, 2, 3, 5, 7, 64, 1000}) {
    SCOPED_TRACE(step);
    GrpcMessageReader reader;
    std::string out;
    for (std::size_t i = 0; i < wire.size(); i += step) {
      ASSERT_TRUE(reader.Feed(std::string_view(wire).substr(i, step), out));
    }
    EXPECT_EQ(out, want);
    EXPECT_TRUE(reader.AtBoundary());
  }
}

TEST(GrpcFramingTest, ToleratesOtherFieldsAndRepeats) {
  // field 1 twice (the multi form), a varint field 2, a fixed32 field 3, a bytes field 4.
  const std::string hunk = std::string("\x0a\x02", 2) + "ab" + "\x10\x96\x01" +
                           std::string("\x1d\x01\x02\x03\x04", 5) + "\x22\x01z" +
                           std::string("\x0a\x01", 2) + "c";
  std::string out;
  ASSERT_TRUE(DecodeHunk(hunk, out));
  EXPECT_EQ(out, "abc");
}

TEST(GrpcFramingTest, RefusesBadInput) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each input is one complete gRPC message whose header or protobuf body breaks a different rule.
  const Case cases[] = {
      {"compressed", std::string("\x01\x00\x00\x00\x02\x0a\x00", 7)},
      {"over the limit", std::string("\x00\x00\x40\x00\x01", 5)},
      {"field longer than message", std::string("\x00\x00\x00\x00\x02\x0a\x05", 7)},
      {"truncated varint", std::string("\x00\x00\x00\x00\x02\x0a\xff", 7)},
      {"group wire type", std::string("\x00\x00\x00\x00\x01\x0b", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrpcMessageReader reader;
    std::string out;
    auto r = reader.Feed(c.bytes, out);
    ASSERT_FALSE(r);
    // The failed Feed must also leave the reader stuck, so the next Feed fails even with an empty
    // uncompressed message.
    EXPECT_TRUE(r.error().Is(ErrGrpcFraming)) << r.error().message();
    // Failed for good.
    EXPECT_FALSE(reader.Feed(std::string("\x00\x00\x00\x00\x00", 5), out));
  }
}

TEST(GrpcFramingTest, ServiceNameIsOnePathSegment) {
  EXPECT_EQ(GrpcTunPath(""), "//Tun");
  EXPECT_EQ(GrpcTunPath("my_svc.v1-x~"), "/my_svc.v1-x~/Tun");
  EXPECT_EQ(GrpcTunPath("a/b c"), "/a%2Fb%20c/Tun");
}

}  // namespace
}  // namespace engine::transport
