/*
 * Checks the XUDP codec against fixed byte vectors, then drives XudpPacketConn over a scripted
 * stream. The encoder is checked in both its first-datagram and later forms. The parser is checked
 * on every truncated prefix and on a whole frame. The reader is checked for skipping, delivering
 * and ending the session across one-byte reads.
 */
#include "engine/outbound/vless/xudp.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/core/testing/coro.h"
#include "engine/core/testing/scripted_stream.h"
#include "engine/outbound/vless/vless_packet.h"

namespace engine::outbound {
namespace {

std::string Unhex(std::string_view hex) {
  // A literal that fails to decode becomes an empty string, so the comparison fails instead of the
  // test crashing.
  const std::vector<std::uint8_t> b = base::HexDecode(hex).value_or(std::vector<std::uint8_t>());
  return std::string(b.begin(), b.end());
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  // A view over the string's bytes with no copy, so it must not outlive the string.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const Destination kDns = Destination::Address(boost::asio::ip::make_address("8.8.8.8"), 53);

// The known-answer vectors shared with the protocol notes.
TEST(XudpTest, KnownAnswers) {
  std::string out;
  ASSERT_TRUE(AppendXudpFrame(true, kDns, Bytes("abc"), out));
  EXPECT_EQ(out, Unhex("001400000101020035010808080800000000000000000003616263"));
  out.clear();
  ASSERT_TRUE(AppendXudpFrame(false, kDns, Bytes("defg"), out));
  EXPECT_EQ(out, Unhex("000c000002010200350108080808000464656667"));

  const std::string answer = Unhex("000c000002010200350101010101000378797a");
  // Every prefix shorter than the 16-byte header must parse as "need more" (nullopt), not as an
  // error.
  for (std::size_t n = 0; n < 16; ++n) {
    auto partial = ParseXudpFrame(Bytes(std::string_view(answer).substr(0, n)));
    ASSERT_TRUE(partial) << n;
    EXPECT_FALSE(*partial) << n;
  }
  auto frame = ParseXudpFrame(Bytes(answer));
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->from, Destination::Address(boost::asio::ip::make_address("1.1.1.1"), 53));
  EXPECT_EQ((*frame)->header_size, 16u);
  EXPECT_EQ((*frame)->length, 3u);
}

// The read path over a stream split byte by byte: a keep-alive is skipped, a datagram delivered
// with its source, and an unknown status ends the session.
TEST(XudpTest, ReadsFramesSplitAnywhere) {
  // Frames arrive one byte per read, so the reader must assemble each header and payload across
  // many reads.
  XudpPacketConn conn(std::make_unique<testing::ScriptedStream>(testing::ScriptedStream::Split(
      Unhex("000400000400") + Unhex("000c000002010200350101010101000378797a") +
          Unhex("000400000300"),
      1)));
  boost::asio::io_context io;
  auto got = testing::RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
    char buf[64];
    Result<ReceivedPacket> first = co_await conn.ReadPacket(net::buffer(buf));
    if (!first) co_return first.error();
    EXPECT_EQ(first->from, Destination::Address(boost::asio::ip::make_address("1.1.1.1"), 53));
    Result<ReceivedPacket> second = co_await conn.ReadPacket(net::buffer(buf));
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_TRUE(second.error().Is(ErrXudpEnded)) << second.error().message();
    }
    co_return std::string(buf, first->size);
  }());
  // An empty outer value means the coroutine never finished, which is reported as stuck.
  ASSERT_TRUE(got && *got) << (got ? got->error().message() : "stuck");
  EXPECT_EQ(**got, "xyz");
}

}  // namespace
}  // namespace engine::outbound
