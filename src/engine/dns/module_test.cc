/*
 * Tests DnsModule end to end. MakeModule builds a module from a JSON `dns` block the way the
 * engine does (parse, Create, Start), queries go in as wire messages built by QueryFor, and Read
 * decodes the replies. Upstream is either a knotd zone server, with the test skipped when knotd is
 * absent, or CountingServer, a loopback UDP thread whose query count shows when the module went
 * upstream and when it answered from its cache or a shared query. The cases cover rule order,
 * fakeip allocation, the strategy filter, malformed input, cache expiry and sharing, and the
 * hijack dialer.
 */
#include "engine/dns/module.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/fake_time.h"
#include "engine/option/parse.h"
#include "engine/option/registry.h"
#include "platform/dns/dns.h"
#include "testing/knot_server.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine::dns {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using engine::testing::RunCo;

// A DNS server on a loopback UDP port that answers every A query with 10.9.9.9 (TTL 60), after
// `delay`, and counts the queries it got.
class CountingServer {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port; getsockname then reads the
  // chosen one back into `port_`.
  explicit CountingServer(std::chrono::milliseconds delay = {}) : delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A 50 ms receive timeout makes recvfrom return regularly, so Serve checks `stop_` and the
    // destructor's join returns soon after.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  // Order matters: `stop_` is set before the join so Serve leaves its loop within one timeout, and
  // the socket is closed only once the thread no longer reads it.
  ~CountingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int count() const { return count_; }

 private:
  void Serve() {
    char buf[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Timeouts come back as -1 and simply go round the loop again.
      if (n <= 0) continue;
      // Counted before parsing, so datagrams that fail to parse count too.
      ++count_;
      Result<Query> q = ParseQuery(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!q) continue;
      // The sleep runs on the single serving thread, so queries are handled one after another; the
      // 200 ms delay in the cache test keeps eight lookups in flight together.
      std::this_thread::sleep_for(delay_);
      // The reply uses the question's own type, whatever it is, which is why the TXT query in the
      // rules test still gets kRcodeSuccess.
      const std::string reply = BuildAddressReply(*q, {make_address("10.9.9.9")}, 60);
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// Returns the first error from parsing, Create or Start, so tests can compare error messages from
// both phases.
Result<std::shared_ptr<DnsModule>> MakeModule(std::string_view dns_json, std::string upstream) {
  option::Registry registry;
  option::RegisterBuiltinDecoders(registry);
  Result<option::Options> options =
      option::Parse(registry, R"({"dns": )" + std::string(dns_json) + "}");
  if (!options) return options.error();
  ModuleEnv env;
  // Becomes the upstream of every `local` server in the document; tests that must never reach
  // upstream pass an address nothing answers on.
  env.local_resolver.servers = std::move(upstream);
  Result<std::shared_ptr<DnsModule>> module = DnsModule::Create(options->dns, std::move(env));
  if (!module) return module.error();
  if (Result<void> s = (*module)->Start(); !s) return s.error();
  return module;
}

// The trailing dot makes the name fully qualified; the default id 7 is only checked where a test
// passes its own.
std::string QueryFor(const std::string& name, std::uint16_t type, std::uint16_t id = 7) {
  return *platform::dns::BuildQuery(name + ".", type, kClassIN, id);
}

// `rcode` stays -1 when the module returned no message; the other fields stay zero or empty when
// their part cannot be read.
struct Reply {
  int rcode = -1;
  std::uint16_t id = 0;
  std::vector<address> ips;
  std::uint32_t ttl = 0;
  std::size_t records = 0;
};

Reply Read(const std::optional<std::string>& message) {
  Reply r;
  if (!message) return r;
  r.rcode = ResponseCode(*message);
  // The id is the first two header bytes, big-endian: bytes 0x00 0x29 give 41.
  r.id = static_cast<std::uint16_t>((static_cast<unsigned char>((*message)[0]) << 8) |
                                    static_cast<unsigned char>((*message)[1]));
  if (auto ips = AnswerAddresses(*message)) r.ips = *ips;
  if (auto ttl = MinTtl(*message)) r.ttl = *ttl;
  if (auto recs = Records(*message)) r.records = recs->size();
  return r;
}

// The builder's lists: tunnelled names get fake addresses with TTL 1, the rest real answers.
constexpr std::string_view kBuilderDns = R"({
  "servers": [{"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15",
               "inet6_range": "fc00::/18"},
              {"type": "local", "tag": "local"}],
  "rules": [{"domain_suffix": ["direct.veln"], "server": "local"},
            {"query_type": ["A", "AAAA"], "server": "fake", "rewrite_ttl": 1}],
  "final": "local", "strategy": "ipv4_only", "independent_cache": true})";

TEST(DnsModule, AnswersByTheBuilderRulesWithARealLocalServer) {
  if (!testing_support::KnotServer::Available()) GTEST_SKIP() << "knotd is not installed";
  auto knot = testing_support::KnotServer::Start({{"veln",
                                                   "$ORIGIN veln.\n$TTL 300\n"
                                                   "@ IN SOA ns admin 1 3600 600 86400 60\n"
                                                   "@ IN NS ns\nns IN A 127.0.0.1\n"
                                                   "site.direct IN A 127.0.0.5\n"
                                                   "@ IN MX 10 mail\nmail IN A 127.0.0.6\n"
                                                   "site.direct IN HTTPS 1 . alpn=h2 "
                                                   "ipv4hint=127.0.0.5 ipv6hint=::5\n"}});
  ASSERT_TRUE(knot) << knot.error().message();
  auto module = MakeModule(kBuilderDns, (*knot)->Addr());
  ASSERT_TRUE(module) << module.error().message();
  net::io_context io;
  auto ask = [&](const std::string& message) {
    return Read(*RunCo(io, (*module)->Answer(message)));
  };

  // Mixed case on purpose: the name is stored in lower case (checked below). It misses the
  // `direct.veln` suffix rule and matches the A/AAAA rule, so it goes to fakeip with `rewrite_ttl`
  // 1.
  Reply fake = ask(QueryFor("Shop.Veln", kTypeA, 41));
  EXPECT_EQ(fake.rcode, kRcodeSuccess);
  EXPECT_EQ(fake.id, 41);
  EXPECT_EQ(fake.ips, std::vector{make_address("198.18.0.2")});
  EXPECT_EQ(fake.ttl, 1u);
  EXPECT_EQ((*module)->fakeip()->Lookup(make_address("198.18.0.2")), "shop.veln");
  // fakeip is not cached, so this second answer comes from the store's own name-to-address
  // mapping.
  EXPECT_EQ(ask(QueryFor("shop.veln", kTypeA)).ips, fake.ips);  // the same name, the same address

  Reply aaaa = ask(QueryFor("shop.veln", kTypeAAAA));  // ipv4_only: empty, no fake IPv6
  EXPECT_EQ(aaaa.rcode, kRcodeSuccess);
  EXPECT_EQ(aaaa.records, 0u);

  // The suffix rule sends this to `local`, which asks knot; the TTL of 300 is the zone's `$TTL`.
  Reply real = ask(QueryFor("site.direct.veln", kTypeA, 42));
  EXPECT_EQ(real.id, 42);
  EXPECT_EQ(real.ips, std::vector{make_address("127.0.0.5")});
  EXPECT_EQ(real.ttl, 300u);
  // MX matches neither rule (no suffix match, not A or AAAA), so it falls through to `final`.
  Reply mx = ask(QueryFor("veln", 15 /* MX */));
  EXPECT_EQ(mx.rcode, kRcodeSuccess);
  EXPECT_GE(mx.records, 1u);
  // Upstream's NXDOMAIN is passed through as it is.
  EXPECT_EQ(ask(QueryFor("none.direct.veln", kTypeA)).rcode, kRcodeNameError);
  // ipv4_only: the HTTPS answer keeps its IPv4 hint and loses the IPv6 one.
  std::optional<std::string> https =
      *RunCo(io, (*module)->Answer(QueryFor("site.direct.veln", kTypeHTTPS)));
  ASSERT_TRUE(https);
  EXPECT_EQ(Read(https).records, 1u);
  const auto has = [&https](std::initializer_list<unsigned char> bytes) {
    return https->find(std::string(bytes.begin(), bytes.end())) != std::string::npos;
  };
  // These bytes are an SVCB parameter: key 4 (ipv4hint), length 4, then 127.0.0.5. Key 6 with
  // length 16 would be the ipv6hint.
  EXPECT_TRUE(has({0, 4, 0, 4, 127, 0, 0, 5})) << "the ipv4hint";
  EXPECT_FALSE(has({0, 6, 0, 16})) << "the ipv6hint";

  // Answers of local are cached: with the server gone they still come.
  (*knot)->Stop();
  // Served from the entry cached at the first site.direct.veln query, whose TTL of 300 has not run
  // out.
  EXPECT_EQ(ask(QueryFor("site.direct.veln", kTypeA)).ips, real.ips);
  // Nothing is cached for this name and knot is stopped, so the exchange fails and the client gets
  // SERVFAIL.
  EXPECT_EQ(ask(QueryFor("other.direct.veln", kTypeA)).rcode, kRcodeServerFailure);
}

TEST(DnsModule, MalformedQueriesGetFormatErrorsOrNothing) {
  auto module = MakeModule(kBuilderDns, "127.0.0.1:9");
  ASSERT_TRUE(module);
  net::io_context io;
  std::string two = QueryFor("a.veln", kTypeA);
  // Byte 5 is the low byte of QDCOUNT; 2 makes it a two-question query.
  two[5] = 2;
  std::string reply = QueryFor("a.veln", kTypeA);
  // 0x81 sets the QR bit, so the message reads as a reply and is dropped.
  reply[2] = static_cast<char>(0x81);
  // 15 bytes are more than the 12-byte header but end inside the question.
  const std::string truncated = QueryFor("a.veln", kTypeA).substr(0, 15);
  EXPECT_EQ(Read(*RunCo(io, (*module)->Answer(two))).rcode, kRcodeFormatError);
  EXPECT_EQ(Read(*RunCo(io, (*module)->Answer(truncated))).rcode, kRcodeFormatError);
  EXPECT_FALSE(*RunCo(io, (*module)->Answer(reply)));
  // Two bytes cannot hold a header, so there is no reply at all.
  EXPECT_FALSE(*RunCo(io, (*module)->Answer("\x01\x02")));
}

TEST(DnsModule, RulesNeedAServerAndUnknownServersAreSkipped) {
  auto missing =
      MakeModule(R"({"servers": [{"type": "local"}], "rules": [{"domain": ["a"]}]})", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "parse dns rule[0]: missing server field");
  // Create accepts a `final` naming no server; only Start rejects it.
  auto no_final = MakeModule(R"({"servers": [{"type": "local", "tag": "l"}], "final": "x"})", "");
  ASSERT_FALSE(no_final);
  EXPECT_EQ(no_final.error().message(), "default DNS server not found: x");

  CountingServer upstream;
  auto module = MakeModule(R"({"servers": [{"type": "fakeip", "tag": "fake",
                                            "inet4_range": "10.0.0.0/8"},
                                           {"type": "local", "tag": "local"}],
                               "rules": [{"domain": ["a.test"], "server": "gone"},
                                         {"domain": ["a.test"], "query_type": [1],
                                          "server": "fake"}],
                               "final": "local"})",
                           upstream.Addr());
  ASSERT_TRUE(module) << module.error().message();
  net::io_context io;
  EXPECT_EQ(Read(*RunCo(io, (*module)->Answer(QueryFor("a.test", kTypeA)))).ips,
            std::vector{make_address("10.0.0.2")});
  // fakeip is not asked other types: this one falls through to final.
  EXPECT_EQ(Read(*RunCo(io, (*module)->Answer(QueryFor("a.test", 16 /* TXT */)))).rcode,
            kRcodeSuccess);
  // Only the TXT query reached upstream.
  EXPECT_EQ(upstream.count(), 1);
  // The engine's own lookups never take a fake address.
  auto own = RunCo(io, (*module)->Lookup("a.test", "fake", option::DomainStrategy::kAsIs));
  // Lookup names the server directly and a fakeip server is refused, so no fake address reaches
  // the engine's own connections.
  ASSERT_FALSE(*own);
  EXPECT_EQ(own->error().message(), "lookup a.test: dns server fake hands out fake addresses");
  // Names of the hosts file are answered without asking upstream.
  EXPECT_EQ(Read(*RunCo(io, (*module)->Answer(QueryFor("localhost", kTypeA)))).ips,
            std::vector{make_address("127.0.0.1")});
  // The count is still 1: `local` answered localhost from the hosts file.
  EXPECT_EQ(upstream.count(), 1);
}

TEST(DnsModule, CacheSharesQueriesInFlightExpiresAndCanBePerServer) {
  // 200 ms per query keeps the eight concurrent lookups waiting on the same flight.
  CountingServer upstream(std::chrono::milliseconds(200));
  // With a shared cache, server b reuses a's answer; with `independent_cache` each server has its
  // own entries and b asks upstream again.
  for (const bool independent : {false, true}) {
    const std::string doc = R"({"servers": [{"type": "local", "tag": "a"},
                                            {"type": "local", "tag": "b"}],
                                "independent_cache": )" +
                            std::string(independent ? "true" : "false") + "}";
    auto module = MakeModule(doc, upstream.Addr());
    ASSERT_TRUE(module);
    const int before = upstream.count();
    engine::testing::Threads threads;
    std::vector<std::thread> askers;
    std::atomic<int> answered{0};
    // Eight threads ask for the same name on the same server at once; all must get the answer from
    // a single upstream query.
    for (int i = 0; i < 8; ++i) {
      askers.emplace_back([&] {
        auto ips = threads.Run<Result<std::vector<address>>>(
            [&] { return (*module)->Lookup("x.test", "a", option::DomainStrategy::kIpv4Only); });
        if (ips && *ips && (**ips)[0] == make_address("10.9.9.9")) ++answered;
      });
    }
    for (auto& t : askers) t.join();
    EXPECT_EQ(answered, 8);
    EXPECT_EQ(upstream.count() - before, 1) << "one query for eight lookups";
    auto other = threads.Run<Result<std::vector<address>>>(
        [&] { return (*module)->Lookup("x.test", "b", option::DomainStrategy::kIpv4Only); });
    ASSERT_TRUE(other && *other);
    EXPECT_EQ(upstream.count() - before, independent ? 2 : 1);
  }
  // Past the TTL the answer is asked again.
  auto module = MakeModule(R"({"servers": [{"type": "local"}]})", upstream.Addr());
  ASSERT_TRUE(module);
  net::io_context io;
  const int before = upstream.count();
  ASSERT_TRUE(*RunCo(io, (*module)->Lookup("y.test", "0", option::DomainStrategy::kIpv4Only)));
  // 59 s is under the answer's TTL of 60, so the entry is still used.
  engine::testing::FakeTime::Advance(io, std::chrono::seconds(59));
  ASSERT_TRUE(*RunCo(io, (*module)->Lookup("y.test", "0", option::DomainStrategy::kIpv4Only)));
  EXPECT_EQ(upstream.count() - before, 1);
  // 59 + 2 = 61 s passes the TTL of 60, so the next lookup goes upstream again.
  engine::testing::FakeTime::Advance(io, std::chrono::seconds(2));
  ASSERT_TRUE(*RunCo(io, (*module)->Lookup("y.test", "0", option::DomainStrategy::kIpv4Only)));
  EXPECT_EQ(upstream.count() - before, 2);
}

TEST(DnsModule, HijackedStreamsAndDatagramsAreAnsweredInTurn) {
  auto module = MakeModule(kBuilderDns, "127.0.0.1:9");
  ASSERT_TRUE(module);
  net::io_context io;
  Dialer& hijack = (*module)->hijack();
  auto run = [&]() -> net::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    // The destination only names where the client meant to go; the hijack dialer answers in memory
    // and dials nothing.
    auto stream = co_await hijack.Dial(Destination::Address(make_address("10.0.0.53"), 53));
    // Two queries in one write, the second split in the middle of its length.
    const std::string both =
        Frame(QueryFor("a.veln", kTypeA, 1)) + Frame(QueryFor("b.veln", kTypeA, 2));
    (void)co_await (*stream)->Write(net::buffer(both.substr(0, both.size() - 20)));
    (void)co_await (*stream)->Write(net::buffer(both.substr(both.size() - 20)));
    (void)co_await (*stream)->ShutdownWrite();
    std::string in;
    std::vector<std::uint8_t> buf(512);
    for (;;) {
      Result<std::size_t> n = co_await (*stream)->ReadSome(net::buffer(buf));
      if (!n || *n == 0) break;
      in.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // TakeFrames strips each two-byte length prefix and collects whole replies in the order they
    // arrived.
    TakeFrames(in, got);

    const Destination to = Destination::Address(make_address("192.0.2.53"), 53);
    auto packets = co_await hijack.ListenPacket(to);
    const std::string q = QueryFor("c.veln", kTypeA, 3);
    (void)co_await (*packets)->WritePacket(net::buffer(q), to);
    std::vector<char> pbuf(kMaxPacketSize);
    Result<ReceivedPacket> p = co_await (*packets)->ReadPacket(net::buffer(pbuf));
    // A reply counts only when it comes back from the address the query was written to.
    if (p && p->from == to) got.emplace_back(pbuf.data(), p->size);
    co_return got;
  };
  std::optional<std::vector<std::string>> got = RunCo(io, run());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  // Three new names take the next three fake addresses in query order, a, b then c, with ids 1 to
  // 3 kept.
  const char* want[] = {"198.18.0.2", "198.18.0.3", "198.18.0.4"};
  for (std::size_t i = 0; i < 3; ++i) {
    Reply r = Read((*got)[i]);
    EXPECT_EQ(r.id, i + 1);
    ASSERT_EQ(r.ips.size(), 1u);
    EXPECT_EQ(r.ips[0].to_string(), want[i]);
  }
}

}  // namespace
}  // namespace engine::dns
