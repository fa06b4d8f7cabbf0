#include "engine/dns/message.h"

#include <gtest/gtest.h>

#include "platform/dns/dns.h"

namespace engine::dns {
namespace {

using base::Result;

using boost::asio::ip::make_address;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string QueryFor(const std::string& name, std::uint16_t type, std::uint16_t id = 0x1234) {
  return *platform::dns::BuildQuery(name, type, kClassIN, id);
}

TEST(DnsMessage, ReadsAQueryAndEchoesItsQuestion) {
  Result<Query> q = ParseQuery(QueryFor("Shop.Veln.", kTypeAAAA));
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->id, 0x1234);
  EXPECT_EQ(q->name, "shop.veln");
  EXPECT_EQ(q->type, kTypeAAAA);
  const std::string reply = BuildReply(*q, kRcodeNameError);
  EXPECT_EQ(reply.substr(0, 12), Bytes({0x12, 0x34, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reply.substr(12), "\x04Shop\x04Veln" + Bytes({0, 0, 28, 0, 1}));
}

TEST(DnsMessage, RefusesWhatIsNotOneWellFormedQuestion) {
  const std::string good = QueryFor("a.veln.", kTypeA);
  std::string two = good;
  two[5] = 2;  // QDCOUNT 2
  std::string response = good;
  response[2] = static_cast<char>(0x81);
  std::string loop = good.substr(0, 12) + Bytes({0xC0, 12, 0, 1, 0, 1});  // points at itself
  std::string long_name = good.substr(0, 12);
  for (int i = 0; i < 5; ++i) long_name += Bytes({63}) + std::string(63, 'a');
  long_name += Bytes({0, 0, 1, 0, 1});
  const struct {
    std::string message;
    const char* why;
  } cases[] = {
      {good.substr(0, 11), "insufficient data for header"},
      {two, "expected one question"},
      {response, "not a query"},
      {good.substr(0, good.size() - 1), "insufficient data for question"},
      {loop, "invalid pointer"},
      {long_name, "name too long"},
  };
  for (const auto& c : cases) {
    Result<Query> q = ParseQuery(c.message);
    ASSERT_FALSE(q) << c.why;
    EXPECT_TRUE(q.error().Is(ErrMalformedQuery));
    EXPECT_EQ(q.error().message(), c.why);
  }
}

TEST(DnsMessage, AddressRepliesRewritesAndAddressesRoundTrip) {
  Result<Query> q = ParseQuery(QueryFor("a.veln.", kTypeA));
  ASSERT_TRUE(q);
  std::string reply =
      BuildAddressReply(*q, {make_address("198.18.0.2"), make_address("fc00::2")}, 600);
  EXPECT_EQ(*AnswerAddresses(reply), std::vector{make_address("198.18.0.2")});
  EXPECT_EQ(*MinTtl(reply), 600u);
  ASSERT_TRUE(RewriteTtl(reply, 1));
  EXPECT_EQ(*MinTtl(reply), 1u);
  ASSERT_TRUE(AgeTtl(reply, 5));
  EXPECT_EQ(*MinTtl(reply), 0u);
  // A record that claims more data than the message has.
  std::string cut = reply.substr(0, reply.size() - 1);
  EXPECT_FALSE(Records(cut));
}

TEST(DnsMessage, FramesSplitAtAnyByte) {
  const std::string stream = Frame("abc") + Frame("") + Frame(std::string(300, 'x'));
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string buffer = stream.substr(0, cut);
    std::vector<std::string> got;
    TakeFrames(buffer, got);
    buffer += stream.substr(cut);
    TakeFrames(buffer, got);
    ASSERT_EQ(got.size(), 3u) << cut;
    EXPECT_EQ(got[2].size(), 300u);
    EXPECT_TRUE(buffer.empty());
  }
}

}  // namespace
}  // namespace engine::dns
