#include "engine/group/urltest.h"

#include <array>

#include <gtest/gtest.h>

#include "engine/core/testing/fake_time.h"
#include "engine/group/testing.h"

namespace engine::group {
namespace {

using namespace engine::group::testing;
using Clock = EngineClock;
using engine::testing::FakeTime;

constexpr std::string_view kUrl = "http://probe.test/generate_204";

class UrlTestTest : public ::testing::Test {
 protected:
  std::unique_ptr<UrlTest> Make(std::vector<std::string> tags, option::UrlTestOutbound o = {},
                                TlsWrapFunc tls_wrap = nullptr) {
    o.outbounds = std::move(tags);
    if (o.url.empty()) o.url = kUrl;
    Result<std::unique_ptr<UrlTest>> g = UrlTest::Create(
        "auto", o, threads.io.get_executor(), std::move(tls_wrap), history, log::Scope());
    EXPECT_TRUE(g) << g.error().message();
    return g ? std::move(*g) : nullptr;
  }
  std::unique_ptr<UrlTest> Started(std::vector<std::string> tags, option::UrlTestOutbound o = {},
                                   TlsWrapFunc tls_wrap = nullptr) {
    std::unique_ptr<UrlTest> g = Make(std::move(tags), std::move(o), std::move(tls_wrap));
    if (!g) return nullptr;
    Result<void> r = g->Start(members.Lookup());
    EXPECT_TRUE(r) << r.error().message();
    return g;
  }

  Result<std::unique_ptr<Stream>> DialThrough(UrlTest& g) {
    std::optional<Result<std::unique_ptr<Stream>>> r = threads.Run<Result<std::unique_ptr<Stream>>>(
        [&]() -> net::awaitable<Result<std::unique_ptr<Stream>>> {
          const Destination dest = Destination::Name("example.org", 443);
          co_return co_await g.Dial(dest);
        });
    if (!r) return Error::Msg("dial did not finish");
    return std::move(*r);
  }
  void RunRound(UrlTest& g) {
    threads.RunVoid([&] { return g.RunRound(); });
  }
  bool HasResult(std::string_view tag) const { return history->Load(tag).has_value(); }
  // Moves the group's clock by `d` instead of sleeping through it, then gives whatever that set off
  // a moment of real time to run.
  void Pass(EngineClock::duration d) {
    FakeTime::Advance(threads.io, d);
    std::this_thread::sleep_for(200ms);
  }
  // True once `tag` has a result measured after `since`.
  bool MeasuredSince(std::string_view tag, Clock::time_point since) const {
    std::optional<ProbeResult> r = history->Load(tag);
    return r && r->time > since;
  }

  // Declared so that groups go first, then the threads, then what their work referred to.
  Responder responder;
  Members members;
  Threads threads;
  std::shared_ptr<HistoryStore> history = std::make_shared<HistoryStore>();
};

TEST_F(UrlTestTest, RefusesBadOptions) {
  const struct {
    std::vector<std::string> tags;
    std::string url;
    std::string error;
  } cases[] = {
      {{}, "", "missing tags"},
      {{"node-0"},
       "ftp://probe.test/",
       R"(parse url "ftp://probe.test/": unsupported scheme "ftp")"},
      {{"node-0"},
       "probe.test/generate_204",
       R"(parse url "probe.test/generate_204": missing scheme)"},
      {{"node-0"}, "http:///generate_204", R"(parse url "http:///generate_204": missing host)"},
      {{"node-0"}, "http://probe.test:0/", R"(parse url "http://probe.test:0/": invalid port "0")"},
      {{"node-0"},
       "http://probe.test:65536/",
       R"(parse url "http://probe.test:65536/": invalid port "65536")"},
      {{"node-0"},
       "http://probe.test:8x/",
       R"(parse url "http://probe.test:8x/": invalid port "8x")"},
      {{"node-0"},
       "http://probe test/",
       R"(parse url "http://probe test/": invalid character in url)"},
      {{"node-0"}, "http://[::1/", R"(parse url "http://[::1/": missing ']' in host)"},
      {{"node-0"}, "http://::1/", R"(parse url "http://::1/": invalid host)"},
      {{"node-0"}, "http://[probe.test]/", R"(parse url "http://[probe.test]/": invalid host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    option::UrlTestOutbound o;
    o.outbounds = c.tags;
    o.url = c.url;
    Result<std::unique_ptr<UrlTest>> g =
        UrlTest::Create("auto", o, threads.io.get_executor(), nullptr, history, log::Scope());
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.error);
  }

  members.Add("node-0", responder.port());
  option::UrlTestOutbound o;
  o.interval = std::chrono::minutes(31);  // longer than the default idle_timeout
  std::unique_ptr<UrlTest> g = Make({"node-0"}, o);
  ASSERT_TRUE(g);
  Result<void> r = g->Start(members.Lookup());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "interval must be less or equal than idle_timeout");

  g = Make({"node-0", "node-9"});
  r = g->Start(members.Lookup());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "outbound not found: node-9");
}

// The probe goes through the member to the URL's host as a name and its port, with TLS for
// https, and sends a HEAD request for the URL's path.
TEST_F(UrlTestTest, ProbeSendsHeadRequestThroughMember) {
  const struct {
    std::string url;
    Destination dest;
    std::string request_head;
    std::string tls_name;  // empty: no TLS
  } cases[] = {
      {"http://Probe.test:8080/check?x=1#frag", Destination::Name("Probe.test", 8080),
       "HEAD /check?x=1 HTTP/1.1\r\nHost: Probe.test:8080\r\n", ""},
      {"https://probe.test/generate_204", Destination::Name("probe.test", 443),
       "HEAD /generate_204 HTTP/1.1\r\nHost: probe.test\r\n", "probe.test"},
      {"http://[::1]:80", Destination::Address(net::ip::make_address("::1"), 80),
       "HEAD / HTTP/1.1\r\nHost: [::1]\r\n", ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string tag = "node-" + std::to_string(index++);
    FakeMember& member = members.Add(tag, responder.port());
    std::string tls_name;
    TlsWrapFunc wrap = [&tls_name](
                           std::unique_ptr<Stream> raw,
                           std::string name) -> net::awaitable<Result<std::unique_ptr<Stream>>> {
      tls_name = std::move(name);
      co_return raw;
    };
    const std::size_t heads_before = responder.heads().size();
    option::UrlTestOutbound o;
    o.url = c.url;
    std::unique_ptr<UrlTest> g = Started({tag}, o, wrap);
    ASSERT_TRUE(WaitFor([&] { return HasResult(tag); }));
    EXPECT_EQ(member.last_dest(), c.dest);
    EXPECT_EQ(tls_name, c.tls_name);
    const std::vector<std::string> heads = responder.heads();
    ASSERT_EQ(heads.size(), heads_before + 1);
    EXPECT_EQ(heads.back().substr(0, c.request_head.size()), c.request_head);
  }
}

// Any HTTP response head is a success, whatever its status; anything else deletes the member's
// earlier result.
TEST_F(UrlTestTest, WhatCountsAsAnAnswer) {
  const struct {
    std::string reply;
    bool hold;
    bool success;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", true, true},
      {"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", true, true},
      {"HTTP/1.1 301 Moved\r\nLocation: http://elsewhere.test/\r\n\r\n", true, true},
      {"", false, false},                             // closed without an answer
      {"HTTP/1.1 204 No Content\r\n", false, false},  // head cut short
      {"SSH-2.0-server\r\n\r\n", true, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Responder peer(c.reply, c.hold);
    const std::string tag = "node-" + std::to_string(index++);
    members.Add(tag, peer.port());
    const Clock::time_point old = Clock::now() - std::chrono::hours(1);
    history->Store(tag, ProbeResult{old, std::chrono::milliseconds(7)});
    std::unique_ptr<UrlTest> g = Started({tag});
    if (c.success) {
      EXPECT_TRUE(WaitFor([&] { return MeasuredSince(tag, old); }));
    } else {
      EXPECT_TRUE(WaitFor([&] { return !HasResult(tag); }));
    }
    g->Close();
  }
}

TEST_F(UrlTestTest, FirstRoundPicksFastestAndResultsAreShared) {
  members.Add("node-0", responder.port(), 1500);
  members.Add("node-1", responder.port(), 400);
  members.Add("node-2", responder.port(), 900);
  std::unique_ptr<UrlTest> g = Started({"node-0", "node-1", "node-2"});
  // Before any result the first member is used.
  EXPECT_EQ(g->Now(), "node-0");
  ASSERT_TRUE(WaitFor([&] { return HasResult("node-0") && HasResult("node-2"); }));
  RunRound(*g);  // waits for the first round to end, then measures again
  EXPECT_EQ(g->Now(), "node-1");

  // Another group over the same members sees the results before its own round, and its first
  // round skips them, as they are fresh.
  std::unique_ptr<UrlTest> other = Make({"node-2", "node-1"});
  EXPECT_EQ(other->Now(), "node-1");
  int dials_before = 0;
  for (const auto& [tag, m] : members.by_tag) dials_before += m->dials;
  ASSERT_TRUE(other->Start(members.Lookup()));
  std::this_thread::sleep_for(500ms);
  int dials_after = 0;
  for (const auto& [tag, m] : members.by_tag) dials_after += m->dials;
  EXPECT_EQ(dials_after, dials_before);
  EXPECT_EQ(other->Now(), "node-1");
}

TEST_F(UrlTestTest, ToleranceKeepsCurrentMember) {
  members.Add("node-0", responder.port(), 1500);
  members.Add("node-1", responder.port(), 0);
  option::UrlTestOutbound o;
  o.tolerance = 500;
  std::unique_ptr<UrlTest> g = Started({"node-0", "node-1"}, o);
  RunRound(*g);
  ASSERT_EQ(g->Now(), "node-1");

  // node-0 is now faster, but by less than the tolerance: the group stays, although node-0
  // comes first in the list.
  members["node-0"].delay_ms = 0;
  members["node-1"].delay_ms = 200;
  Clock::time_point since = Clock::now();
  RunRound(*g);
  EXPECT_TRUE(MeasuredSince("node-0", since) && MeasuredSince("node-1", since));
  EXPECT_EQ(g->Now(), "node-1");

  // By more than the tolerance: it switches.
  members["node-1"].delay_ms = 1500;
  since = Clock::now();
  RunRound(*g);
  EXPECT_TRUE(MeasuredSince("node-1", since));
  EXPECT_EQ(g->Now(), "node-0");
}

TEST_F(UrlTestTest, DeadMemberNeverChosenAndAllFailedKeepsChoice) {
  members.Add("node-0", DeadPort());
  members.Add("node-1", responder.port(), 300);
  members.Add("node-2", responder.port(), 900);
  std::unique_ptr<UrlTest> g = Started({"node-0", "node-1", "node-2"});
  ASSERT_TRUE(WaitFor([&] { return HasResult("node-1") && HasResult("node-2"); }));
  EXPECT_EQ(g->Now(), "node-1");
  RunRound(*g);
  EXPECT_FALSE(HasResult("node-0"));
  EXPECT_EQ(g->Now(), "node-1");

  // Every member fails: their results go, and the choice stays where it was rather than falling
  // back to the first member.
  const std::uint16_t dead = DeadPort();
  for (const auto& [tag, m] : members.by_tag) m->port = dead;
  RunRound(*g);
  EXPECT_FALSE(HasResult("node-1") || HasResult("node-2"));
  EXPECT_EQ(g->Now(), "node-1");
}

// A connection that cannot be opened through the chosen member moves the group to the next best
// member at once instead of at the end of the next round, and that member carries the same
// connection.
TEST_F(UrlTestTest, FailedDialRechoosesAtOnce) {
  members.Add("node-0", responder.port(), 0);
  members.Add("node-1", responder.port(), 600);
  std::unique_ptr<UrlTest> g = Started({"node-0", "node-1"});
  ASSERT_TRUE(WaitFor([&] { return HasResult("node-0") && HasResult("node-1"); }));
  ASSERT_EQ(g->Now(), "node-0");

  members["node-0"].port = DeadPort();
  const int node0_dials = members["node-0"].dials;
  const int node1_dials = members["node-1"].dials;
  Result<std::unique_ptr<Stream>> ok = DialThrough(*g);
  ASSERT_TRUE(ok) << ok.error().message();
  (*ok)->Close();
  EXPECT_GE(members["node-0"].dials, node0_dials + 1);
  EXPECT_GE(members["node-1"].dials, node1_dials + 1);
  EXPECT_FALSE(HasResult("node-0"));
  EXPECT_EQ(g->Now(), "node-1");

  // The failure starts at most one early round; nothing keeps probing the dead member.
  std::this_thread::sleep_for(200ms);
  Pass(3s);
  const int settled = members["node-0"].dials;
  EXPECT_LE(settled, 3);
  Pass(1s);
  EXPECT_EQ(members["node-0"].dials, settled);
  EXPECT_EQ(g->Now(), "node-1");
}

// When no member can be measured (the probe's host is unreachable from this network), a member
// whose dial fails hands over to the next one instead of holding the group: dead members are
// passed over in list order until one carries the connection, and the group stays there.
TEST_F(UrlTestTest, FailedDialMovesOnWhenNothingIsMeasured) {
  Responder no_http("SSH-2.0-server\r\n\r\n", true);  // dials work, probes never succeed
  members.Add("node-0", DeadPort());
  members.Add("node-1", DeadPort());
  members.Add("node-2", no_http.port());
  std::unique_ptr<UrlTest> g = Started({"node-0", "node-1", "node-2"});
  ASSERT_EQ(g->Now(), "node-0");

  for (int i = 0; i < 2; ++i) {
    Result<std::unique_ptr<Stream>> ok = DialThrough(*g);
    ASSERT_TRUE(ok) << ok.error().message();
    (*ok)->Close();
    EXPECT_EQ(g->Now(), "node-2");
  }
  EXPECT_FALSE(HasResult("node-2"));

  // With every member dead, the connection fails after one try of each.
  members["node-2"].port = DeadPort();
  int dials_before = 0;
  for (const auto& [tag, m] : members.by_tag) dials_before += m->dials;
  Result<std::unique_ptr<Stream>> failed = DialThrough(*g);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrConnectionRefused)) << failed.error().message();
  int dials_after = 0;
  for (const auto& [tag, m] : members.by_tag) dials_after += m->dials;
  EXPECT_GE(dials_after - dials_before, 3);
  EXPECT_LE(dials_after - dials_before, 6);  // the early round may probe each once more
}

// The very first connection, before any round has finished, reaches its destination intact
// although the first member is dead: the group dials the next member before answering.
TEST_F(UrlTestTest, FirstConnectionPassesOverADeadMember) {
  engine::testing::LoopbackServer echo(engine::testing::LoopbackServer::EchoAfterEof);
  members.Add("node-0", DeadPort());
  members.Add("node-1", echo.port());
  std::unique_ptr<UrlTest> g = Started({"node-0", "node-1"});
  Result<std::unique_ptr<Stream>> s = DialThrough(*g);
  ASSERT_TRUE(s) << s.error().message();
  std::optional<std::string> got = threads.Run<std::string>([&]() -> net::awaitable<std::string> {
    const std::string payload(100'000, 'x');
    if (!co_await (*s)->Write(net::buffer(payload))) co_return "write failed";
    if (!co_await (*s)->ShutdownWrite()) co_return "shutdown failed";
    std::string out;
    std::array<char, 8192> chunk;
    for (;;) {
      Result<std::size_t> n = co_await (*s)->ReadSome(net::buffer(chunk));
      if (!n) co_return "read failed: " + n.error().message();
      if (*n == 0) co_return out;
      out.append(chunk.data(), *n);
    }
  });
  (*s)->Close();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string(100'000, 'x'));
  EXPECT_GE(members["node-0"].dials, 1);
  EXPECT_EQ(g->Now(), "node-1");
}

// A member that accepts connections but carries nothing (each ends before a byte comes back)
// is given up after a few such connections, as if its dials failed.
TEST_F(UrlTestTest, ConnectionsEndingBeforeDataMoveTheGroup) {
  engine::testing::LoopbackServer closer([](tcp::socket&) {});  // closes every connection
  members.Add("node-0", responder.port(), 0);
  members.Add("node-1", responder.port(), 300);
  std::unique_ptr<UrlTest> g = Started({"node-0", "node-1"});
  ASSERT_TRUE(WaitFor([&] { return HasResult("node-0") && HasResult("node-1"); }));
  ASSERT_EQ(g->Now(), "node-0");

  members["node-0"].port = closer.port();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g->Now(), "node-0");
    Result<std::unique_ptr<Stream>> s = DialThrough(*g);
    ASSERT_TRUE(s) << s.error().message();
    std::optional<Result<std::size_t>> read =
        threads.Run<Result<std::size_t>>([&]() -> net::awaitable<Result<std::size_t>> {
          std::array<char, 16> buf;
          co_return co_await (*s)->ReadSome(net::buffer(buf));
        });
    ASSERT_TRUE(read);
    EXPECT_TRUE(!*read || **read == 0);
    (*s)->Close();
  }
  EXPECT_EQ(g->Now(), "node-1");
  EXPECT_FALSE(HasResult("node-0"));
}

// For members whose handshake waits for the first write, the delay counts from the end of the
// dial: it shows the request's round trip, not the member's connection set-up.
TEST_F(UrlTestTest, DeferredHandshakeMembersTimedFromTheirFirstWrite) {
  members.Add("node-0", responder.port(), 600).set_type("trojan");
  members.Add("node-1", responder.port(), 600);
  std::unique_ptr<UrlTest> g = Started({"node-0", "node-1"});
  ASSERT_TRUE(WaitFor([&] { return HasResult("node-0") && HasResult("node-1"); }));
  EXPECT_LT(history->Load("node-0")->delay, std::chrono::milliseconds(600));
  EXPECT_GE(history->Load("node-1")->delay, std::chrono::milliseconds(600));
}

TEST_F(UrlTestTest, RoundsRunOnlyWhileInUse) {
  FakeMember& member = members.Add("node-0", responder.port());
  option::UrlTestOutbound o;
  o.interval = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(900);
  std::unique_ptr<UrlTest> g = Started({"node-0"}, o);
  ASSERT_TRUE(WaitFor([&] { return HasResult("node-0"); }));

  // Unused: only the round after Start.
  Pass(1200ms);
  EXPECT_EQ(member.dials, 1);

  // A connection after the pause runs a round at once, then the timer keeps running.
  Clock::time_point since = Clock::now();
  Result<std::unique_ptr<Stream>> s = DialThrough(*g);
  ASSERT_TRUE(s) << s.error().message();
  (*s)->Close();
  EXPECT_TRUE(WaitFor([&] { return MeasuredSince("node-0", since); }, 5s));
  since = Clock::now();
  FakeTime::Advance(threads.io, 300ms);
  EXPECT_TRUE(WaitFor([&] { return MeasuredSince("node-0", since); }, 5s));

  // Idle again: after idle_timeout the rounds stop.
  Pass(2500ms);
  const int settled = member.dials;
  Pass(1500ms);
  EXPECT_EQ(member.dials, settled);
}

// Close cuts a running round short: the probes (one waiting for an answer that never comes, one
// waiting inside its member's dial) are cancelled and the threads run out of work long before
// the probe timeout. The group is destroyed while the round's coroutines still unwind.
TEST_F(UrlTestTest, CloseWhileRoundRunning) {
  Responder silent("", true);
  FakeMember& waiting = members.Add("node-0", silent.port());
  FakeMember& slow = members.Add("node-1", responder.port(), 10'000);
  std::unique_ptr<UrlTest> g = Started({"node-0", "node-1"});
  ASSERT_TRUE(WaitFor([&] { return silent.heads().size() == 1 && slow.dials == 1; }));
  g->Close();
  g.reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(threads.Drain(8s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(waiting.dials, 1);
  EXPECT_FALSE(HasResult("node-0") || HasResult("node-1"));
}

// UDP flows go to the best member that carries UDP, never to a TCP-only member the group uses
// for TCP.
TEST_F(UrlTestTest, UdpFlowsSkipMembersWithoutUdp) {
  // Every probe of the first round takes 500 ms, so the first flow finds no results.
  members.Add("tcp-only", responder.port(), 500);
  members.Add("udp-slow", responder.port(), 500);
  members.Add("udp-fast", responder.port(), 500);
  members["udp-slow"].udp = true;
  members["udp-fast"].udp = true;
  auto listen = [&](UrlTest& g) {
    return threads.Run<Result<std::unique_ptr<PacketConn>>>(
        [&]() -> net::awaitable<Result<std::unique_ptr<PacketConn>>> {
          co_return co_await g.ListenPacket(Destination::Name("localhost", 53));
        });
  };

  // No results yet: the first member that carries UDP.
  std::unique_ptr<UrlTest> g = Make({"tcp-only", "udp-slow", "udp-fast"});
  ASSERT_TRUE(g->Start(members.Lookup()));
  EXPECT_TRUE(g->SupportsUdp());
  auto first = listen(*g);
  ASSERT_TRUE(first && *first) << (first ? first->error().message() : "stuck");
  EXPECT_EQ(members["udp-slow"].listens, 1);

  // With results: the fastest that carries UDP, while TCP goes to the fastest of all. The gaps
  // are far wider than the tolerance, whichever member a loaded machine made the first round pick.
  members["tcp-only"].delay_ms = 0;
  members["udp-fast"].delay_ms = 200;
  RunRound(*g);
  EXPECT_EQ(g->Now(), "tcp-only");
  auto second = listen(*g);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(members["udp-fast"].listens, 1);
  threads.RunVoid([&]() -> net::awaitable<void> {
    (**first).reset();
    (**second).reset();
    co_return;
  });

  // The chosen member fails to open a flow: the same flow goes to the next that carries UDP, and
  // the failed member loses its result.
  members["udp-fast"].udp_fails = true;
  auto third = listen(*g);
  ASSERT_TRUE(third && *third) << (third ? third->error().message() : "stuck");
  EXPECT_EQ(members["udp-fast"].listens, 2);
  EXPECT_EQ(members["udp-slow"].listens, 2);
  EXPECT_FALSE(HasResult("udp-fast"));
  // Every member that carries UDP fails: the flow fails with the last error.
  members["udp-slow"].udp_fails = true;
  auto fourth = listen(*g);
  ASSERT_TRUE(fourth && !*fourth);
  EXPECT_EQ(fourth->error().message(), "no UDP today");
  threads.RunVoid([&]() -> net::awaitable<void> {
    (**third).reset();
    co_return;
  });
  g->Close();

  std::unique_ptr<UrlTest> none = Started({"tcp-only"});
  EXPECT_FALSE(none->SupportsUdp());
  auto refused = listen(*none);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(refused->error().Is(ErrNetworkNotSupported));
  none->Close();
}

}  // namespace
}  // namespace engine::group
