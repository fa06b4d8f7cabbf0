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

// An HTTPS answer under ipv4_only: the ipv6hint goes; the names after the shortened record, some
// compressed into it or past it, still read the same.
TEST(DnsMessage, Ipv6HintsAreRemovedAndLaterNamesStillRead) {
  const std::string a = "\x01" "a" "\x04" "test" + Bytes({0});  // at 12
  const std::string params = Bytes({0, 1, 0, 3, 2, 'h', '2',         // alpn "h2"
                                    0, 4, 0, 4, 192, 0, 2, 1,        // ipv4hint
                                    0, 6, 0, 16, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 1});                       // ipv6hint 2001:db8::1
  const std::string https_data = Bytes({0, 1}) + "\x03" "svc" + Bytes({0xc0, 14}) + params;
  std::string m = Bytes({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 1}) + a + Bytes({0, 65, 0, 1});
  // The HTTPS record, named by a pointer to the question; its target "svc.test" at 38.
  m += Bytes({0xc0, 12, 0, 65, 0, 1, 0, 0, 0, 60, 0, static_cast<int>(https_data.size())}) +
       https_data;
  // A CNAME after it, its owner written out ("w.test", compressed to "test") and its data
  // pointing back at the HTTPS record's target.
  const std::size_t w_at = m.size();
  m += "\x01" "w" + Bytes({0xc0, 14, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 38});
  // An A record named by a pointer to the CNAME's owner, which lies past the shortened record.
  m += Bytes({0xc0, static_cast<int>(w_at), 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 2});
  // The additional section: an AAAA record for the target, kept as it is.
  m += Bytes({0xc0, 38, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16}) + std::string(16, '\x01');

  std::string changed = m;
  Result<bool> removed = RemoveIpv6Hints(changed);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(changed.size(), m.size() - 20);
  EXPECT_NE(changed.find(params.substr(0, 15)), std::string::npos) << "alpn and ipv4hint stay";

  // Every record reads the same as before, names included; the HTTPS record is 20 bytes shorter.
  Result<std::vector<RecordView>> before = Records(m);
  Result<std::vector<RecordView>> after = Records(changed);
  ASSERT_TRUE(before && after) << (after ? "" : after.error().message());
  ASSERT_EQ(after->size(), 4u);
  EXPECT_EQ((*after)[0].data.size(), (*before)[0].data.size() - 20);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(std::string((*after)[i].data.begin(), (*after)[i].data.end()).size(),
              (*before)[i].data.size());
  }
  // The records after the HTTPS one moved 20 bytes towards the front.
  platform::dns::Reader reader{std::string_view(changed)};
  std::size_t owner = w_at - 20;                 // the CNAME's owner: 4 bytes, then 10
  std::size_t cname = owner + 4 + 10;            // its data: a pointer
  std::size_t a_owner = cname + 2;               // the A record's owner: a pointer
  for (auto [at, want] : {std::pair{owner, "w.test."}, {cname, "svc.test."}, {a_owner, "w.test."}}) {
    Result<std::string> name = reader.ReadName(at);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, want);
  }
  EXPECT_EQ(AnswerAddresses(changed)->size(), 1u);

  // Nothing to remove, or a message that does not read: left as it is.
  std::string again = changed;
  EXPECT_FALSE(*RemoveIpv6Hints(again));
  EXPECT_EQ(again, changed);
  std::string cut = m.substr(0, 60);
  EXPECT_FALSE(RemoveIpv6Hints(cut));
  EXPECT_EQ(cut, m.substr(0, 60));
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
