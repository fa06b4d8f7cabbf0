/*
 * Checks the VLESS header code against fixed vectors and against the test server's parser. User
 * ids, flows and unsendable destinations test the encoding rules directly. Each request vector is
 * also parsed back by vless_testing::ParseVlessRequest, first as every shorter prefix, which must
 * ask for more bytes, and then with payload behind it. The response parser gets a header split at
 * every position, and the server parser gets malformed requests it must refuse.
 */
#include "engine/outbound/vless/request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/outbound/vless/testing/server_session.h"

namespace engine::outbound {
namespace {

// The bytes of a hex text, as a string.
std::string FromHex(std::string_view hex) {
  // Invalid hex decodes to an empty string, so a mistyped vector fails the comparison instead of
  // crashing.
  const std::vector<std::uint8_t> bytes =
      base::HexDecode(hex).value_or(std::vector<std::uint8_t>());
  return std::string(bytes.begin(), bytes.end());
}

// The span views s without copying, so s must outlive it; the temporaries passed in below live
// until the end of the full expression that uses the span.
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(VlessRequestTest, UserIds) {
  const struct {
    std::string text;
    std::string hex;  // empty: an error
  } cases[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b30811", "b831381d63244d53ad4f8cda48b30811"},
      {"B831381D-6324-4D53-AD4F-8CDA48B30811", "b831381d63244d53ad4f8cda48b30811"},
      {"b831381d63244d53ad4f8cda48b30811", "b831381d63244d53ad4f8cda48b30811"},
      {"example-user", "83f813e81b935c42a9a0b5e49d98fabb"},
      {"0", "b6c5448938a05f50a60afd8d76219cae"},
      {"", ""},
      {std::string(31, 'a'), ""},
      {"b831381d-6324-4d53-ad4f-8cda48b3081g", ""},  // 36 characters, not hex
      {"b831381d6324-4d53-ad4f-8cda48b30811-", ""},  // dashes misplaced
      {"b831381d63244d53ad4f8cda48b3081", ""},       // 31 hex digits
      {std::string(30, 'x'), "computed"},            // the longest name that maps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ParseVlessUserId(c.text);
    if (c.hex.empty()) {
      ASSERT_FALSE(id);
      EXPECT_TRUE(id.error().Is(ErrBadUserId));
    } else {
      ASSERT_TRUE(id) << id.error().message();
      // For the "computed" case only success is checked, since no digest is listed for it.
      if (c.hex != "computed") {
        EXPECT_EQ(base::HexEncode(*id), c.hex);
      }
    }
  }
}

// The vector requests, and the server's parser reading each back, fed one byte at a time.
TEST(VlessRequestTest, RequestVectors) {
  auto id = ParseVlessUserId("b831381d-6324-4d53-ad4f-8cda48b30811");
  ASSERT_TRUE(id);
  using boost::asio::ip::make_address;
  const struct {
    VlessFlow flow;
    std::uint8_t command;
    std::optional<Destination> dest;
    std::string hex;
  } cases[] = {
      {VlessFlow::kNone, kVlessCommandTcp, Destination::Name("example.com", 443),
       "00b831381d63244d53ad4f8cda48b30811000101bb020b6578616d706c652e636f6d"},
      {VlessFlow::kNone, kVlessCommandTcp, Destination::Address(make_address("93.184.216.34"), 80),
       "00b831381d63244d53ad4f8cda48b3081100010050015db8d822"},
      {VlessFlow::kNone, kVlessCommandTcp, Destination::Address(make_address("2001:db8::1"), 443),
       "00b831381d63244d53ad4f8cda48b30811000101bb0320010db8000000000000000000000001"},
      {VlessFlow::kVision, kVlessCommandTcp, Destination::Name("example.com", 443),
       "00b831381d63244d53ad4f8cda48b30811120a1078746c732d727072782d766973696f6e0101bb020b657861"
       "6d706c652e636f6d"},
      {VlessFlow::kVision, kVlessCommandTcp, Destination::Name("93.184.216.34", 80),
       "00b831381d63244d53ad4f8cda48b30811120a1078746c732d727072782d766973696f6e010050015db8d822"},
      {VlessFlow::kVision, kVlessCommandTcp, Destination::Name("[2001:db8::1]", 443),
       "00b831381d63244d53ad4f8cda48b30811120a1078746c732d727072782d766973696f6e0101bb0320010db8"
       "000000000000000000000001"},
      {VlessFlow::kNone, kVlessCommandUdp, Destination::Address(make_address("8.8.8.8"), 53),
       "00b831381d63244d53ad4f8cda48b30811000200350108080808"},
      {VlessFlow::kVision, kVlessCommandMux, std::nullopt,
       "00b831381d63244d53ad4f8cda48b30811120a1078746c732d727072782d766973696f6e03"},
      // IPv4-mapped IPv6 goes out as IPv4.
      {VlessFlow::kNone, kVlessCommandTcp,
       Destination::Address(make_address("::ffff:93.184.216.34"), 80),
       "00b831381d63244d53ad4f8cda48b3081100010050015db8d822"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto req = EncodeVlessRequest(*id, c.flow, c.command, c.dest);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(*req, FromHex(c.hex));

    const std::string wire = *req + "payload";
    // Every strict prefix of the header must give an empty optional rather than an error, which
    // the server reads as a request still arriving.
    for (std::size_t n = 0; n < req->size(); ++n) {
      auto partial = vless_testing::ParseVlessRequest(Span(wire.substr(0, n)));
      ASSERT_TRUE(partial);
      ASSERT_FALSE(partial->has_value()) << n;
    }
    auto parsed = vless_testing::ParseVlessRequest(Span(wire));
    ASSERT_TRUE(parsed && parsed->has_value());
    const auto& p = **parsed;
    // The parser must stop at the header's end and leave the appended "payload" unclaimed.
    EXPECT_EQ(p.size, req->size());
    EXPECT_EQ(p.id, *id);
    EXPECT_EQ(p.command, c.command);
    EXPECT_EQ(p.flow, c.flow == VlessFlow::kVision ? "xtls-rprx-vision" : "");
    // Destinations are compared only for the example.com cases; IP-literal names are sent as
    // addresses, so they would parse back as addresses rather than the names given.
    if (c.dest && c.dest->is_name() && c.dest->name() == "example.com") {
      EXPECT_EQ(p.dest, c.dest);
    }
  }
}

TEST(VlessRequestTest, DestinationsThatCannotBeSent) {
  auto id = ParseVlessUserId("u");
  ASSERT_TRUE(id);
  // In order: one byte over the 255 limit, empty, non-ASCII, a space, and a slash; each must fail
  // with ErrBadDestination.
  for (const std::string& name :
       {std::string(256, 'a'), std::string(""), std::string("bücher.example"),
        std::string("a b.example"), std::string("evil/.example")}) {
    SCOPED_TRACE(name);
    auto req =
        EncodeVlessRequest(*id, VlessFlow::kNone, kVlessCommandTcp, Destination::Name(name, 80));
    ASSERT_FALSE(req);
    EXPECT_TRUE(req.error().Is(ErrBadDestination));
  }
  // The boundaries that must still encode are exactly 255 bytes and the ASCII xn-- form of the
  // refused name.
  EXPECT_TRUE(EncodeVlessRequest(*id, VlessFlow::kNone, kVlessCommandTcp,
                                 Destination::Name(std::string(255, 'a'), 80)));
  EXPECT_TRUE(EncodeVlessRequest(*id, VlessFlow::kNone, kVlessCommandTcp,
                                 Destination::Name("xn--bcher-kva.example", 80)));
  // A TCP request with no destination must be refused.
  EXPECT_FALSE(EncodeVlessRequest(*id, VlessFlow::kNone, kVlessCommandTcp, std::nullopt));
}

TEST(VlessRequestTest, Flows) {
  // Both vision spellings map to the same value; a flow name not listed is refused with
  // ErrBadFlow.
  EXPECT_EQ(*ParseVlessFlow(""), VlessFlow::kNone);
  EXPECT_EQ(*ParseVlessFlow("xtls-rprx-vision"), VlessFlow::kVision);
  EXPECT_EQ(*ParseVlessFlow("xtls-rprx-vision-udp443"), VlessFlow::kVision);
  auto bad = ParseVlessFlow("xtls-rprx-direct");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrBadFlow));
}

// The response header split at every point, with addons to skip and payload behind it.
TEST(VlessRequestTest, ResponseHeaderAsAStream) {
  const std::string wire = std::string(
                               "\x00\x03"
                               "abc",
                               5) +
                           "payload";
  // split runs up to wire.size() inclusive, so the first part can be empty or hold everything.
  // With split 3, the first Feed takes "\x00\x03a" without finishing; the second takes "bc",
  // returns 2, and leaves the payload.
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    VlessResponseParser parser;
    std::string payload;
    for (const std::string& part : {wire.substr(0, split), wire.substr(split)}) {
      auto used = parser.Feed(Span(part));
      ASSERT_TRUE(used);
      // Only bytes after a finished header count as payload; before done(), the whole part was
      // header.
      if (parser.done()) payload += part.substr(*used);
    }
    EXPECT_TRUE(parser.done());
    EXPECT_EQ(payload, "payload");
  }
  VlessResponseParser parser;
  // A first byte other than zero must fail at once with ErrBadResponse.
  auto bad = parser.Feed(Span(std::string("\x01\x00", 2)));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrBadResponse));
}

TEST(VlessRequestTest, ServerRefusesMalformedRequests) {
  const std::string id(16, 'i');
  // Each request is complete enough to reach its fault, so the parser returns an error instead of
  // asking for more. In the short-addons case the addons length is 2, but the entry inside it
  // claims a 5-byte value.
  for (const std::string& req :
       {std::string("\x01", 1) + id + std::string("\x00\x01\x00\x50\x01\x01\x02\x03\x04", 9),
        std::string("\x00", 1) + id + std::string("\x00\x09", 2),                  // command 9
        std::string("\x00", 1) + id + std::string("\x00\x01\x00\x50\x04", 5),      // address type 4
        std::string("\x00", 1) + id + std::string("\x00\x01\x00\x50\x02\x00", 6),  // empty name
        std::string("\x00", 1) + id + std::string("\x02\x0a\x05\x01", 4)}) {       // short addons
    auto parsed = vless_testing::ParseVlessRequest(Span(req));
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().Is(vless_testing::ErrVlessRequestRefused));
  }
}

}  // namespace
}  // namespace engine::outbound
