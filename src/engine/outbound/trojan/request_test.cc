/*
 * Checks the Trojan request encoder, the password hash and the UDP frame codec against fixed hex
 * vectors, and the limits they enforce: 255-byte names, 65535-byte payloads and unparseable frame
 * headers. Expected bytes are written as hex and turned into strings by Unhex, so a whole request
 * compares in one EXPECT_EQ.
 */
#include "engine/outbound/trojan/request.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace engine::outbound {
namespace {

// The bytes of a hex text, as a string.
std::string Unhex(std::string_view hex) {
  // Invalid hex yields an empty string rather than failing here, so a bad vector shows up as a
  // mismatch in the comparison that uses it.
  const std::vector<std::uint8_t> b = base::HexDecode(hex).value_or(std::vector<std::uint8_t>());
  return std::string(b.begin(), b.end());
}

// The known-answer vectors shared with the protocol notes.
TEST(TrojanRequestTest, KnownAnswers) {
  const std::string key = TrojanKey("trojan-pass");
  EXPECT_EQ(key, "91b75cfd587767890daedf3574a60a2f0ba6853a9b8b1820bf471f57");
  struct Case {
    const char* label;
    std::uint8_t command;
    Destination dest;
    std::string payload;
    const char* hex;
  };
  const Case cases[] = {
      {"connect domain with payload", kTrojanConnect, Destination::Name("example.com", 443),
       "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "39316237356366643538373736373839306461656466333537346136306132663062613638353361396238"
       "623138323062663437316635370d0a01030b6578616d706c652e636f6d01bb0d0a474554202f2048545450"
       "2f312e310d0a486f73743a206578616d706c652e636f6d0d0a0d0a"},
      {"connect ipv6", kTrojanConnect,
       Destination::Address(boost::asio::ip::make_address("2001:db8::1"), 8080), "",
       "39316237356366643538373736373839306461656466333537346136306132663062613638353361396238"
       "623138323062663437316635370d0a010420010db80000000000000000000000011f900d0a"},
      {"udp associate ipv4", kTrojanUdpAssociate,
       Destination::Address(boost::asio::ip::make_address("8.8.8.8"), 53), "",
       "39316237356366643538373736373839306461656466333537346136306132663062613638353361396238"
       "623138323062663437316635370d0a03010808080800350d0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> request = EncodeTrojanRequest(key, c.command, c.dest);
    ASSERT_TRUE(request) << request.error().message();
    // Each vector is the request followed by the first payload, so the payload is appended before
    // comparing; for cases with no payload it adds nothing.
    EXPECT_EQ(*request + c.payload, Unhex(c.hex));
  }
}

// The vector's UDP frame both ways, then the parser on every prefix and on broken headers.
TEST(TrojanRequestTest, UdpFrames) {
  const Destination dns = Destination::Address(boost::asio::ip::make_address("8.8.8.8"), 53);
  const std::string payload = Unhex("12340100");
  const std::string frame = Unhex("0108080808003500040d0a12340100");
  std::string out;
  ASSERT_TRUE(AppendTrojanUdpFrame(
      dns, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, out));
  EXPECT_EQ(out, frame);

  auto parse = [](std::string_view bytes) {
    return ParseTrojanUdpFrame({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  // Every prefix shorter than the 11-byte header must be reported as incomplete (nullopt), not as
  // an error.
  for (std::size_t n = 0; n < 11; ++n) {
    auto partial = parse(std::string_view(frame).substr(0, n));
    ASSERT_TRUE(partial) << n;
    EXPECT_FALSE(*partial) << n;
  }
  auto whole = parse(frame);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->from, dns);
  // 11 is ATYP (1) + IPv4 address (4) + port (2) + length (2) + CRLF (2); the 4 payload bytes are
  // not part of the header.
  EXPECT_EQ((*whole)->header_size, 11u);
  EXPECT_EQ((*whole)->length, 4u);

  EXPECT_FALSE(parse(Unhex("0508080808003500040d0a")));  // unknown address type
  EXPECT_FALSE(parse(Unhex("010808080800350004000a")));  // no CRLF
  std::string big;
  // 70000 exceeds the 65535 that a two-byte length field can hold.
  EXPECT_FALSE(AppendTrojanUdpFrame(dns, std::vector<std::uint8_t>(70000), big));
}

TEST(TrojanRequestTest, NameLengthLimit) {
  const std::string key = TrojanKey("p");
  // The longest name the length byte can describe.
  base::Result<std::string> longest =
      EncodeTrojanRequest(key, kTrojanConnect, Destination::Name(std::string(255, 'a'), 80));
  ASSERT_TRUE(longest);
  // Index 60 is the name's length byte: 56 key characters, 2 for CRLF, 1 command, 1 ATYP.
  EXPECT_EQ(static_cast<unsigned char>((*longest)[60]), 255u);
  // Key, CRLF, command, ATYP, length byte, 255-byte name, port and CRLF add up to 320 bytes.
  EXPECT_EQ(longest->size(), 56u + 2 + 1 + 1 + 1 + 255 + 2 + 2);
  base::Result<std::string> too_long =
      EncodeTrojanRequest(key, kTrojanConnect, Destination::Name(std::string(256, 'a'), 80));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "domain name too long: 256 bytes");
  // Passwords are raw bytes: no trimming, any byte value.
  EXPECT_NE(TrojanKey("p "), TrojanKey("p"));
  // Bytes 0xff and 0x00 are hashed like any others; the string is built with an explicit length so
  // the NUL is kept.
  EXPECT_EQ(TrojanKey(std::string("\xff\x00", 2)).size(), 56u);
}

}  // namespace
}  // namespace engine::outbound
