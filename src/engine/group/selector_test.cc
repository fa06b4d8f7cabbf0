#include "engine/group/selector.h"

#include <gtest/gtest.h>

#include "engine/group/testing.h"

// g++ 12 takes the coroutine frame's own operator delete (Asio's frame allocator) for a mismatch
// with the operator new it pairs with in this file; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::group {
namespace {

using namespace testing;

// Dials through `s`, then selects `next`, then uses the stream: returns what an echo of "ping"
// gave back, or the error the stream reported.
net::awaitable<Result<std::string>> DialSelectEchoAsync(Selector& s, std::string next) {
  const Destination dest = Destination::Name("example.org", 80);
  Result<std::unique_ptr<Stream>> stream = co_await s.Dial(dest);
  if (!stream) co_return stream.error();
  if (Result<void> r = s.Select(next); !r) co_return r.error();
  // The close (if any) is posted to this strand; let it run first.
  net::steady_timer pause(co_await net::this_coro::executor, 100ms);
  co_await pause.async_wait(kAwaitResult);
  if (Result<std::size_t> w = co_await (*stream)->Write(net::buffer(std::string_view("ping")));
      !w) {
    co_return w.error();
  }
  if (Result<void> sh = co_await (*stream)->ShutdownWrite(); !sh) co_return sh.error();
  std::string got;
  char buf[16];
  for (int i = 0; i < 8; ++i) {
    Result<std::size_t> n = co_await (*stream)->ReadSome(net::buffer(buf));
    if (!n) co_return n.error();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  co_return got;
}

class SelectorTest : public ::testing::Test {
 protected:
  SelectorTest() {
    members.Add("node-0", echo.port());
    members.Add("node-1", echo.port());
  }

  Result<std::unique_ptr<Selector>> Make(std::vector<std::string> tags, std::string default_tag,
                                         bool interrupt = false) {
    option::SelectorOutbound o;
    o.outbounds = std::move(tags);
    o.default_tag = std::move(default_tag);
    o.interrupt_exist_connections = interrupt;
    return Selector::Create("select", o, log::Scope());
  }
  std::unique_ptr<Selector> Started(std::string default_tag, bool interrupt = false) {
    Result<std::unique_ptr<Selector>> s =
        Make({"node-0", "node-1"}, std::move(default_tag), interrupt);
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    Result<void> r = (*s)->Start(members.Lookup());
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*s);
  }

  Result<std::string> DialSelectEcho(Selector& s, std::string next) {
    std::optional<Result<std::string>> out =
        threads.Run<Result<std::string>>([&] { return DialSelectEchoAsync(s, next); });
    if (!out) return Error::Msg("did not finish");
    return std::move(*out);
  }

  engine::testing::LoopbackServer echo{engine::testing::LoopbackServer::EchoAfterEof};
  Members members;
  Threads threads;
};

TEST_F(SelectorTest, CreateAndStartErrors) {
  Result<std::unique_ptr<Selector>> empty = Make({}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "missing tags");

  const struct {
    std::vector<std::string> tags;
    std::string default_tag;
    std::string error;
  } cases[] = {
      {{"node-0", "node-1"}, "node-9", "default outbound not found: node-9"},
      {{"node-0", "node-9"}, "", "outbound not found: node-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Result<std::unique_ptr<Selector>> s = Make(c.tags, c.default_tag);
    ASSERT_TRUE(s);
    Result<void> r = (*s)->Start(members.Lookup());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(SelectorTest, DefaultAndSelect) {
  std::unique_ptr<Selector> first = Started("");
  EXPECT_EQ(first->Now(), "node-0");
  EXPECT_EQ(first->All(), (std::vector<std::string>{"node-0", "node-1"}));

  std::unique_ptr<Selector> s = Started("node-1");
  EXPECT_EQ(s->Now(), "node-1");
  Result<std::string> echoed = DialSelectEcho(*s, "node-0");
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, "ping");
  EXPECT_EQ(members["node-1"].dials, 1);
  EXPECT_EQ(members["node-1"].last_dest(), Destination::Name("example.org", 80));
  EXPECT_EQ(s->Now(), "node-0");

  Result<void> unknown = s->Select("node-9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "outbound not found: node-9");
  EXPECT_EQ(s->Now(), "node-0");

  // The next connection goes through the new member.
  echoed = DialSelectEcho(*s, "node-0");
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(members["node-0"].dials, 1);
}

// A choice kept by the cache file wins over `default` when it names a member; Select reports each
// change so it can be kept.
TEST_F(SelectorTest, StoredChoiceAndReportedChanges) {
  const struct {
    std::string stored;
    std::string now;
  } cases[] = {{"node-0", "node-0"}, {"node-9", "node-1"}, {"", "node-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Result<std::unique_ptr<Selector>> s = Make({"node-0", "node-1"}, "node-1");
    ASSERT_TRUE(s);
    (*s)->SetStoredChoice(c.stored);
    std::vector<std::string> reported;
    (*s)->SetOnSelect([&reported](const std::string& tag) { reported.push_back(tag); });
    ASSERT_TRUE((*s)->Start(members.Lookup()));
    EXPECT_EQ((*s)->Now(), c.now);
    ASSERT_TRUE((*s)->Select("node-1"));
    ASSERT_TRUE((*s)->Select("node-0"));
    const std::vector<std::string> want = c.now == "node-1"
                                              ? std::vector<std::string>{"node-0"}
                                              : std::vector<std::string>{"node-1", "node-0"};
    EXPECT_EQ(reported, want);
  }
}

// With interrupt_exist_connections, a change closes the streams handed out before it, so their
// clients reconnect through the new member; re-selecting the current member is no change.
TEST_F(SelectorTest, InterruptClosesHandedOutStreams) {
  const struct {
    bool interrupt;
    std::string next;
    bool closed;
  } cases[] = {
      {true, "node-1", true},
      {true, "node-0", false},
      {false, "node-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interrupt) + " " + c.next);
    std::unique_ptr<Selector> s = Started("node-0", c.interrupt);
    Result<std::string> echoed = DialSelectEcho(*s, c.next);
    if (c.closed) {
      ASSERT_FALSE(echoed);
      EXPECT_TRUE(echoed.error().Is(ErrClosed)) << echoed.error().message();
    } else {
      ASSERT_TRUE(echoed) << echoed.error().message();
      EXPECT_EQ(*echoed, "ping");
    }
  }
}

// A UDP flow goes to the current member, which must carry UDP; Select closes flows as it closes
// streams.
TEST_F(SelectorTest, UdpFlowsFollowTheCurrentMember) {
  members["node-1"].udp = true;
  const Destination dest = Destination::Address(net::ip::make_address("127.0.0.1"), 53);
  auto listen = [&](Selector& s) {
    return threads.Run<Result<std::unique_ptr<PacketConn>>>(
        [&]() -> net::awaitable<Result<std::unique_ptr<PacketConn>>> {
          co_return co_await s.ListenPacket(dest);
        });
  };
  std::unique_ptr<Selector> s = Started("node-0", true);
  EXPECT_FALSE(s->SupportsUdp());
  auto refused = listen(*s);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(refused->error().Is(ErrNetworkNotSupported));
  EXPECT_EQ(refused->error().message(), "UDP is not supported by outbound: node-0");

  ASSERT_TRUE(s->Select("node-1"));
  EXPECT_TRUE(s->SupportsUdp());
  auto flow = listen(*s);
  ASSERT_TRUE(flow && *flow) << (flow ? flow->error().message() : "stuck");
  EXPECT_EQ(members["node-1"].listens, 1);
  EXPECT_EQ(members["node-1"].last_dest(), dest);

  ASSERT_TRUE(s->Select("node-0"));
  auto read = threads.Run<Result<ReceivedPacket>>([&]() -> net::awaitable<Result<ReceivedPacket>> {
    char buf[16];
    co_return co_await (**flow)->ReadPacket(net::buffer(buf));
  });
  ASSERT_TRUE(read && !*read);
  EXPECT_TRUE(read->error().Is(ErrClosed)) << read->error().message();
  threads.RunVoid([&]() -> net::awaitable<void> {
    (**flow).reset();  // destroyed on its strand
    co_return;
  });
}

}  // namespace
}  // namespace engine::group
