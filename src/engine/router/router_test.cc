/*
 * Tests how the router picks an outbound for TCP connections and UDP flows, routing into
 * FakeOutbounds that record every destination they are dialled with. The RouterTest fixture builds
 * a router from rules written with the Rule builder and starts it with a lookup over its outbound
 * map. Each connect runs on the fixture's io_context until it finishes or the time limit passes.
 * RoutedTo clears every record first, so its answer is the outbound dialled for that one
 * connection. Further tests cover overrides, sniffing through a scripted peek function, DNS hooks
 * for fake addresses, error text and logging, rule parsing errors and resolving the final
 * outbound.
 */
#include "engine/router/router.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/packet_pipe.h"
#include "engine/core/testing/scripted_stream.h"
#include "engine/option/reader.h"
#include "platform/dns/dns.h"

namespace engine::router {
namespace {

using namespace std::chrono_literals;
using option::RouteRule;
using option::RuleAction;
namespace ip = boost::asio::ip;

// Route rules written key by key: Rule().Suffix({"example.com"}).To("a").
class Rule {
 public:
  // Each setter assigns one RouteRule field through Set and returns the builder, so calls chain
  // and the last call for a field wins.
  Rule& Inbound(std::vector<std::string> v) { return Set(r_.inbound, std::move(v)); }
  Rule& Domain(std::vector<std::string> v) { return Set(r_.domain, std::move(v)); }
  Rule& Suffix(std::vector<std::string> v) { return Set(r_.domain_suffix, std::move(v)); }
  Rule& Cidr(std::vector<std::string> v) { return Set(r_.ip_cidr, std::move(v)); }
  Rule& Port(std::vector<std::uint16_t> v) { return Set(r_.port, std::move(v)); }
  Rule& Process(std::vector<std::string> v) { return Set(r_.process_name, std::move(v)); }
  Rule& Protocol(std::vector<std::string> v) { return Set(r_.protocol, std::move(v)); }
  Rule& Invert() { return Set(r_.invert, true); }
  Rule& To(std::string tag) { return Set(r_.outbound, std::move(tag)); }
  // Sets both override fields at once; the Overrides test uses a port of 0 and an empty address to
  // keep either part of the destination.
  Rule& Override(std::string address, std::uint16_t port) {
    r_.override_address = std::move(address);
    return Set(r_.override_port, port);
  }
  // Turns the rule's action into kSniff. An empty sniffer list is passed through as is, and a zero
  // timeout is dropped by CompileRule, which copies sniff_timeout only when it is above zero.
  Rule& Sniff(std::vector<std::string> sniffer = {}, option::Duration timeout = {}) {
    r_.action = RuleAction::kSniff;
    r_.sniffer = std::move(sniffer);
    return Set(r_.sniff_timeout, timeout);
  }
  Rule& HijackDns() { return Set(r_.action, RuleAction::kHijackDns); }
  // Implicit so a Rule can stand wherever a RouteRule is expected, as in the brace lists of the
  // test tables.
  operator RouteRule() const { return r_; }  // NOLINT(google-explicit-constructor)

 private:
  // Forwards the value, so vectors and strings are moved into the rule rather than copied.
  template <typename T, typename V>
  Rule& Set(T& field, V&& value) {
    field = std::forward<V>(value);
    return *this;
  }
  RouteRule r_;
};

// Records every destination it is asked to dial; fails each dial with `fail` when set.
class FakeOutbound final : public Outbound {
 public:
  explicit FakeOutbound(std::string tag, std::optional<Error> fail = std::nullopt)
      : tag_(std::move(tag)), fail_(std::move(fail)) {}

  // Records the destination before the failure check, so a failing dial still counts in RoutedTo
  // and in the `dialled` checks.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override {
    dialled.push_back(dest);
    if (fail_) co_return *fail_;
    // A scripted stream with no script is enough here; tests only check which outbound was asked
    // and with what destination.
    co_return std::make_unique<testing::ScriptedStream>(std::vector<std::string>{});
  }
  // With `udp`: one in-memory flow per call, whose far end is kept in `flows`.
  net::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(
      const Destination& dest) override {
    dialled.push_back(dest);
    if (fail_) co_return *fail_;
    // The pipe's two ends are connected: `ours` goes to the router and `far` stays here, so a test
    // can read what the router sends and write an answer back.
    auto [ours, far] = testing::MakePacketPipe(co_await net::this_coro::executor);
    flows.push_back(std::move(far));
    co_return std::move(ours);
  }
  // Only `udp` decides this; the UDP tests set it per outbound before opening flows.
  bool SupportsUdp() const override { return udp; }
  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return "fake"; }

  // Every destination passed to Dial or ListenPacket, in call order, after any override or
  // fake-address rewrite by the router.
  std::vector<Destination> dialled;
  bool udp = false;
  std::vector<std::unique_ptr<PacketConn>> flows;

 private:
  std::string tag_;
  std::optional<Error> fail_;
};

// Hands out the client's bytes one chunk per call; once they are used up it waits for the
// deadline and returns nothing, as a client that sends no more would.
struct FakePeek {
  explicit FakePeek(std::vector<std::string> c) : chunks(std::move(c)) {}

  std::vector<std::string> chunks;
  std::string seen;
  std::size_t next = 0;
  int calls = 0;

  // Captures `this`, so the FakePeek must outlive every call the router makes through the returned
  // function.
  PeekFunc Func() {
    return [this](std::chrono::steady_clock::time_point deadline)
               -> net::awaitable<Result<std::span<const std::uint8_t>>> {
      // Counts every call, including the last one that waits out the deadline;
      // SniffGivesUpAtTheDeadline expects exactly two.
      ++calls;
      if (next < chunks.size()) {
        // Each call appends the next chunk and returns everything seen so far, so the router sees
        // a growing prefix: chunks "ab" and "cd" give "ab", then "abcd".
        seen += chunks[next++];
        co_return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(seen.data()),
                                                seen.size());
      }
      // With no chunks left the call sleeps until the router's deadline before returning an empty
      // span, so a sniff with a timeout really spends that time.
      net::steady_timer timer(co_await net::this_coro::executor, deadline);
      co_await timer.async_wait(kAwaitResult);
      co_return std::span<const std::uint8_t>();
    };
  }
};

// The default inbound tag "socks-in" is what the Inbound cases in the match table compare against;
// the inbound type is always "mixed".
Metadata Meta(Destination dest, std::string inbound = "socks-in") {
  Metadata meta;
  meta.inbound_tag = std::move(inbound);
  meta.inbound_type = "mixed";
  meta.destination = std::move(dest);
  return meta;
}

Destination Name(std::string name, std::uint16_t port = 443) {
  return Destination::Name(std::move(name), port);
}
Destination Ip(const char* text, std::uint16_t port = 443) {
  return Destination::Address(ip::make_address(text), port);
}

// Builds a real TLS ClientHello carrying `server_name` as SNI. The client handshake runs against
// memory BIOs with no peer, so it cannot finish and its result is ignored; the bytes left in the
// write BIO are the hello. SSL_set_bio hands both BIOs to the SSL object, so SSL_free releases
// them.
std::string ClientHello(const char* server_name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_tlsext_host_name(ssl, server_name);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// A router over the outbounds "a", "b" and "final" (the route's final), each a FakeOutbound.
class RouterTest : public ::testing::Test {
 protected:
  // The route's final outbound is "final" (set in Make), so a connection no rule matches is
  // dialled there.
  void SetUp() override {
    for (const char* tag : {"a", "b", "final"}) {
      outbounds_[tag] = std::make_unique<FakeOutbound>(tag);
    }
  }

  // Builds and starts a router with `rules`; fails the test on a create or start error.
  std::unique_ptr<Router> Make(std::vector<RouteRule> rules, log::Scope log = {}) {
    // Start gets "a" as its second argument, but since final_outbound is set here that outbound
    // does not become the default. EXPECT rather than ASSERT, since the function returns a value;
    // a create failure yields nullptr, which callers assert on.
    option::RouteOptions options;
    options.rules = std::move(rules);
    options.final_outbound = "final";
    Result<std::unique_ptr<Router>> router = Router::Create(options, std::move(log));
    EXPECT_TRUE(router) << router.error().message();
    if (!router) return nullptr;
    Result<void> started = (*router)->Start(Lookup(), "a");
    EXPECT_TRUE(started) << started.error().message();
    return std::move(*router);
  }

  // Unknown tags give nullptr, which is how a rule naming a missing outbound turns into an
  // outbound-not-found error.
  OutboundLookup Lookup() {
    return [this](std::string_view tag) -> Outbound* {
      auto it = outbounds_.find(std::string(tag));
      return it == outbounds_.end() ? nullptr : it->second.get();
    };
  }

  // Spawns the connect detached and runs the io_context for at most ten seconds, then restarts it
  // so the next call can run it again. If the coroutine never finished, `out` stays empty and the
  // result is a "connect did not finish" error.
  Result<std::unique_ptr<Stream>> Connect(const Router& router, Metadata meta,
                                          const PeekFunc& peek = nullptr) {
    std::optional<Result<std::unique_ptr<Stream>>> out;
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          // The caller's function object is gone before the router runs, as with a facade that
          // passes a temporary.
          net::awaitable<Result<std::unique_ptr<Stream>>> connecting =
              router.Connect(meta, PeekFunc(peek));
          out.emplace(co_await std::move(connecting));
        },
        net::detached);
    io_.run_for(10s);
    io_.restart();
    if (!out) return Error::Msg("connect did not finish");
    return std::move(*out);
  }

  // Routes one connection and returns the tag of the outbound that was asked to dial it ("" when
  // none was), checking that exactly one dial happened then.
  std::string RoutedTo(const Router& router, Metadata meta, const PeekFunc& peek = nullptr) {
    // Clearing every record first keeps earlier connections from leaking into this one; the
    // connect result itself is thrown away.
    for (auto& [tag, out] : outbounds_) out->dialled.clear();
    (void)Connect(router, std::move(meta), peek);
    std::string chosen;
    // The map iterates in tag order; a second non-empty record means the router dialled two
    // outbounds for one connection.
    for (auto& [tag, out] : outbounds_) {
      if (out->dialled.empty()) continue;
      EXPECT_TRUE(chosen.empty()) << "dialled twice";
      EXPECT_EQ(out->dialled.size(), 1u);
      chosen = tag;
    }
    return chosen;
  }

  // `at` throws for an unknown tag, which fails the test instead of reading a missing outbound.
  FakeOutbound& Out(const std::string& tag) { return *outbounds_.at(tag); }

  net::io_context io_;
  std::map<std::string, std::unique_ptr<FakeOutbound>> outbounds_;
};

// Each case starts a fresh router, so no case depends on state left by another.
TEST_F(RouterTest, MatchTable) {
  struct Case {
    const char* name;
    std::vector<RouteRule> rules;
    Destination dest;
    const char* want;
    std::string inbound = "socks-in";
  };
  const RouteRule domain = Rule().Domain({"example.com"}).To("a");
  const RouteRule dotless = Rule().Suffix({"example.com"}).To("a");
  const RouteRule dotted = Rule().Suffix({".example.com"}).To("a");
  // The bare address becomes a single-address prefix (/32), and IPv6 destinations are checked
  // against the v6 entry only.
  const RouteRule cidr = Rule().Cidr({"10.0.0.0/8", "192.0.2.1", "2001:db8::/32"}).To("a");
  // The alt-TLS rule: (zone or under it) and port 443.
  const RouteRule zone = Rule().Domain({"veln"}).Suffix({".veln"}).Port({443}).To("a");
  // Name and address keys form one OR group: a name under site.example or an address in the /24 is
  // enough.
  const RouteRule split = Rule().Suffix({"site.example"}).Cidr({"198.51.100.0/24"}).To("a");
  // Invert flips the whole result, so an IP destination, which has no name and so fails the
  // suffix, ends up matching.
  const RouteRule not_site = Rule().Suffix({"site.example"}).Invert().To("a");
  const Case cases[] = {
      {"domain exact", {domain}, Name("example.com"), "a"},
      {"domain lower-cases the connection", {domain}, Name("EXAMPLE.Com"), "a"},
      {"domain is not a suffix", {domain}, Name("www.example.com"), "final"},
      {"domain entry as written",
       {Rule().Domain({"Example.com"}).To("a")},
       Name("example.com"),
       "final"},
      {"trailing dot kept", {domain}, Name("example.com."), "final"},
      {"domain never matches an ip",
       {Rule().Domain({"10.0.0.1"}).To("a")},
       Ip("10.0.0.1"),
       "final"},
      {"dotless suffix: itself", {dotless}, Name("example.com"), "a"},
      {"dotless suffix: under", {dotless}, Name("a.b.example.com"), "a"},
      {"dotless suffix: label boundary", {dotless}, Name("badexample.com"), "final"},
      {"dotted suffix: not itself", {dotted}, Name("example.com"), "final"},
      {"dotted suffix: under", {dotted}, Name("www.example.com"), "a"},
      {"cidr v4", {cidr}, Ip("10.200.0.1"), "a"},
      {"cidr v4 outside", {cidr}, Ip("11.0.0.1"), "final"},
      {"cidr bare address", {cidr}, Ip("192.0.2.1"), "a"},
      {"cidr bare address neighbour", {cidr}, Ip("192.0.2.2"), "final"},
      {"cidr v6", {cidr}, Ip("2001:db8:1::5"), "a"},
      {"cidr v4-mapped destination", {cidr}, Ip("::ffff:10.1.2.3"), "a"},
      {"cidr never matches a name", {cidr}, Name("10.1.2.3"), "final"},
      {"cidr v4-mapped entry",
       {Rule().Cidr({"::ffff:127.0.0.0/104"}).To("a")},
       Ip("127.0.0.1"),
       "a"},
      {"port", {Rule().Port({80, 443}).To("a")}, Name("x.example", 443), "a"},
      {"port other", {Rule().Port({80, 443}).To("a")}, Name("x.example", 8443), "final"},
      {"inbound", {Rule().Inbound({"tun-in"}).To("a")}, Name("x.example"), "a", "tun-in"},
      {"inbound other", {Rule().Inbound({"tun-in"}).To("a")}, Name("x.example"), "final"},
      {"zone and port", {zone}, Name("shop.veln", 443), "a"},
      {"zone itself", {zone}, Name("veln", 443), "a"},
      {"zone wrong port", {zone}, Name("shop.veln", 80), "final"},
      {"or group: name", {split}, Name("www.site.example"), "a"},
      {"or group: address", {split}, Ip("198.51.100.7"), "a"},
      {"or group: neither", {split}, Name("other.example"), "final"},
      {"invert: other name", {not_site}, Name("other.example"), "a"},
      {"invert: listed name", {not_site}, Name("site.example"), "final"},
      {"invert: ip has no name", {not_site}, Ip("198.51.100.7"), "a"},
      {"empty rule matches", {Rule().To("a")}, Ip("203.0.113.1"), "a"},
      {"empty rule ignores invert", {Rule().Invert().To("a")}, Name("x.example"), "a"},
      {"first match wins", {Rule().Port({443}).To("b"), domain}, Name("example.com"), "b"},
      {"skips non-matching", {Rule().Port({80}).To("b"), domain}, Name("example.com"), "a"},
      {"protocol needs a sniff", {Rule().Protocol({"tls"}).To("a")}, Name("x.example"), "final"},
      {"sniff without peek continues",
       {Rule().Sniff(), Rule().Inbound({"socks-in"}).To("a")},
       Name("x.example"),
       "a"},
      {"no rules: final", {}, Name("x.example"), "final"},
  };
  // SCOPED_TRACE tags any failure with the case name, since every case runs in the same test body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Router> router = Make(c.rules);
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(RoutedTo(*router, Meta(c.dest, c.inbound)), c.want);
  }
}

TEST_F(RouterTest, OverridesReachTheOutbound) {
  struct Case {
    RouteRule rule;
    Destination want;
  };
  // A port of 0 keeps the connection's port 443 and an empty address keeps its name; an override
  // that parses as an IP becomes an address destination, anything else a name.
  const Case cases[] = {
      {Rule().Domain({"shop.veln"}).Port({443}).To("a").Override("127.0.0.1", 8443),
       Ip("127.0.0.1", 8443)},
      {Rule().To("a").Override("::1", 0), Ip("::1", 443)},
      {Rule().To("a").Override("elsewhere.example", 0), Name("elsewhere.example", 443)},
      {Rule().To("a").Override("", 80), Name("shop.veln", 80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.ToString());
    std::unique_ptr<Router> router = Make({c.rule});
    ASSERT_EQ(RoutedTo(*router, Meta(Name("shop.veln", 443))), "a");
    // The dialled destination is the rewritten one, not the Name("shop.veln", 443) the client
    // asked for.
    EXPECT_EQ(Out("a").dialled[0], c.want);
  }
}

TEST_F(RouterTest, SniffedNameFeedsLaterRules) {
  const std::string hello = ClientHello("www.Example.org");
  const RouteRule sniff = Rule().Sniff();
  const RouteRule by_name = Rule().Suffix({"example.org"}).To("a");
  const RouteRule by_http = Rule().Protocol({"http"}).To("b");
  const std::string http = "GET / HTTP/1.1\r\nHost: site.example:8080\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<RouteRule> rules;
    Destination dest;
    std::vector<std::string> chunks;
    const char* want;
  };
  // The expected outcomes: port 25 is not sniffed, a sniffer list of "tls" alone finds nothing in
  // HTTP, a second sniff rule does not sniff again after the first found nothing, and a sniff rule
  // whose own keys fail (inbound tun-in against socks-in) does not sniff.
  const Case cases[] = {
      // A ClientHello arriving in three pieces: the recogniser asks for more until it is whole.
      {"ip destination gets a name",
       {sniff, by_name},
       Ip("192.0.2.9"),
       {hello.substr(0, 3), hello.substr(3, 60), hello.substr(63)},
       "a"},
      {"sniffed name wins over the destination name",
       {sniff, by_name},
       Name("other.net"),
       {hello},
       "a"},
      {"protocol http", {sniff, by_http}, Name("site.example", 80), {http}, "b"},
      {"server-first port is not sniffed",
       {sniff, by_http},
       Name("mail.example", 25),
       {http},
       "final"},
      {"sniffer list restricts recognisers",
       {Rule().Sniff({"tls"}), by_http},
       Name("x.example", 80),
       {http},
       "final"},
      {"a connection is sniffed once",
       {Rule().Sniff({"tls"}), sniff, by_http},
       Name("x.example", 80),
       {http},
       "final"},
      {"sniff rule that does not match does not sniff",
       {Rule().Inbound({"tun-in"}).Sniff(), by_http},
       Name("x.example", 80),
       {http},
       "final"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Router> router = Make(c.rules);
    FakePeek peek(c.chunks);
    const std::string chosen = RoutedTo(*router, Meta(c.dest), peek.Func());
    EXPECT_EQ(chosen, c.want);
    // Sniffing never changes where the connection goes.
    if (!chosen.empty()) {
      // The sniffed name only feeds rule matching; the outbound is dialled with the client's
      // original destination.
      EXPECT_EQ(Out(chosen).dialled[0], c.dest);
    }
  }
}

TEST_F(RouterTest, SniffGivesUpAtTheDeadline) {
  const std::string hello = ClientHello("late.example");
  std::unique_ptr<Router> router =
      Make({Rule().Sniff({}, 100ms), Rule().Domain({"late.example"}).To("a")});
  FakePeek peek({hello.substr(0, 20)});  // the rest never comes
  const auto start = std::chrono::steady_clock::now();
  // Only the first 20 bytes of the hello arrive, so no name is found and the IP destination falls
  // through to final.
  EXPECT_EQ(RoutedTo(*router, Meta(Ip("192.0.2.9")), peek.Func()), "final");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves room for timer slack under 100 ms; the upper bound catches a sniff that
  // ignored its deadline.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
  // One call returns the 20 bytes, the second waits until the deadline and returns nothing; the
  // router asks no third time.
  EXPECT_EQ(peek.calls, 2);
}

TEST_F(RouterTest, RunTimeFailuresAreLoggedAndReturned) {
  const std::filesystem::path log_path =
      std::filesystem::path(::testing::TempDir()) / "router_test_errors.log";
  // Removed first so the file holds only this run's lines when the test reads it back.
  std::filesystem::remove(log_path);
  log::LogSettings settings;
  settings.output = log_path.string();
  settings.level = "error";
  std::shared_ptr<log::Logger> logger = *log::Logger::Create(settings);
  ASSERT_TRUE(logger->Start());

  // Fails every dial with a refused-connection error, so the router's wrapping of an outbound
  // error can be checked.
  outbounds_["refusing"] = std::make_unique<FakeOutbound>(
      "refusing", Error(ErrConnectionRefused, "dial tcp 127.0.0.1:1: connect: connection refused"));
  // Port 1 routes to a tag with no outbound in the map, port 53 asks for a DNS hijack with no DNS
  // hooks set, and port 2 reaches the refusing outbound through an override.
  std::unique_ptr<Router> router =
      Make({Rule().Port({1}).To("nodee-1"), Rule().Port({53}).HijackDns(),
            Rule().Port({2}).To("refusing").Override("127.0.0.1", 1)},
           log::Scope(logger, "router"));

  Result<std::unique_ptr<Stream>> missing = Connect(*router, Meta(Name("x.example", 1)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "outbound not found: nodee-1");
  EXPECT_TRUE(missing.error().Is(ErrOutboundNotFound));

  Result<std::unique_ptr<Stream>> dns = Connect(*router, Meta(Ip("192.0.2.53", 53)));
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().message(), "dns hijack is not available: no DNS module");

  Result<std::unique_ptr<Stream>> refused = Connect(*router, Meta(Name("shop.veln", 2)));
  ASSERT_FALSE(refused);
  const std::string refused_text =
      "open connection to shop.veln:2 using outbound/fake[refusing]: dial tcp 127.0.0.1:1: "
      "connect: connection refused";
  EXPECT_EQ(refused.error().message(), refused_text);
  // The wrapped error still carries the outbound's error code.
  EXPECT_TRUE(refused.error().Is(ErrConnectionRefused));

  // Closed before the file is read, so the read happens only after the logger has finished with
  // it.
  logger->Close();
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  // Each failed connect logs its error once, in call order, under the scope name "router" given to
  // Make.
  EXPECT_EQ(text.str(),
            "ERROR router: outbound not found: nodee-1\n"
            "ERROR router: dns hijack is not available: no DNS module\n"
            "ERROR router: " +
                refused_text + "\n");
  std::filesystem::remove(log_path);
}

TEST_F(RouterTest, FakeAddressesBecomeTheirNamesAndHijackGoesToTheDnsModule) {
  outbounds_["dns"] = std::make_unique<FakeOutbound>("dns");
  std::unique_ptr<Router> router =
      Make({Rule().Port({53}).HijackDns(), Rule().Suffix({"shop.example"}).To("b")});
  // Started without the hooks, as when the document has no dns block: hijack fails.
  EXPECT_TRUE(Connect(*router, Meta(Ip("192.0.2.53", 53))).error().Is(ErrDnsHijackUnavailable));
  const auto pool = *option::ParsePrefix("198.18.0.0/15");
  DnsHooks hooks;
  hooks.hijack = &Out("dns");
  hooks.is_fake = [pool](const ip::address& a) { return internal::PrefixContains(pool, a); };
  hooks.fake_name = [](const ip::address& a) -> std::optional<std::string> {
    if (a == ip::make_address("198.18.0.5")) return "shop.example";
    return std::nullopt;
  };
  router->SetDns(std::move(hooks));

  // The fake address is replaced by its name before rules run, so the suffix rule picks "b", which
  // is dialled with the name and the original port.
  EXPECT_EQ(RoutedTo(*router, Meta(Ip("198.18.0.5", 8443))), "b");
  EXPECT_EQ(Out("b").dialled.front(), Name("shop.example", 8443));
  EXPECT_EQ(RoutedTo(*router, Meta(Ip("192.0.2.53", 53))), "dns");
  EXPECT_EQ(RoutedTo(*router, Meta(Ip("198.20.0.1", 80))), "final");

  // A UDP flow to the fake address: its packets go to the name, its answers come back from the
  // fake address.
  Out("b").udp = true;
  // Outbound "b" was given UDP support just above, because the suffix rule sends this flow there.
  auto flow = testing::RunCo(io_, router->ConnectPacket(Meta(Ip("198.18.0.5", 8443), "tun-in")));
  ASSERT_TRUE(flow && *flow) << (flow ? flow->error().message() : "stuck");
  PacketConn& far = *Out("b").flows.back();
  std::string buf(16, '\0');
  auto relayed = testing::RunCo(io_, [&]() -> net::awaitable<Result<void>> {
    if (auto w = co_await (**flow)->WritePacket(net::buffer(std::string("q")),
                                                Ip("198.18.0.5", 8443));
        !w) {
      co_return w.error();
    }
    Result<ReceivedPacket> at_far = co_await far.ReadPacket(net::buffer(buf));
    if (!at_far) co_return at_far.error();
    // The far end sees the packet addressed with the name, not the fake address the client wrote
    // to.
    EXPECT_EQ(at_far->from, Name("shop.example", 8443));
    if (auto w = co_await far.WritePacket(net::buffer(std::string("a")), at_far->from); !w) {
      co_return w.error();
    }
    Result<ReceivedPacket> back = co_await (**flow)->ReadPacket(net::buffer(buf));
    if (!back) co_return back.error();
    // The reply, sent back to the name, reaches the client as coming from the fake address it
    // used.
    EXPECT_EQ(back->from, Ip("198.18.0.5", 8443));
    co_return Result<void>{};
  }());
  ASSERT_TRUE(relayed && *relayed) << (relayed ? relayed->error().message() : "stuck");

  Result<std::unique_ptr<Stream>> unmapped = Connect(*router, Meta(Ip("198.18.0.7", 443)));
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().message(), "missing fake-IP record for 198.18.0.7");
  EXPECT_TRUE(unmapped.error().Is(ErrMissingFakeIp));
}

TEST_F(RouterTest, UdpFlowsFollowTheRulesAndKeepTheirAddressThroughAnOverride) {
  Out("a").udp = true;
  Out("final").udp = true;
  std::unique_ptr<Router> router =
      Make({Rule().Port({53}).To("a").Override("127.0.0.1", 5353), Rule().Port({443}).To("b")});

  std::optional<Result<std::unique_ptr<PacketConn>>> opened;
  // Spawns ConnectPacket on the io_context for up to five seconds and returns whether it finished;
  // `opened` holds the result for the caller.
  auto open = [&](Metadata meta) {
    opened.reset();
    net::co_spawn(
        io_, [&, meta]() -> net::awaitable<void> { opened = co_await router->ConnectPacket(meta); },
        net::detached);
    io_.run_for(5s);
    io_.restart();
    return opened.has_value();
  };

  // The rule's override: the client's packets reach 127.0.0.1:5353, and the answer from there
  // reads as coming from the address the client used.
  const Destination dns = Name("resolver.example", 53);
  ASSERT_TRUE(open(Meta(dns)));
  ASSERT_TRUE(*opened) << opened->error().message();
  ASSERT_EQ(Out("a").dialled, std::vector<Destination>{Ip("127.0.0.1", 5353)});
  PacketConn& client_side = ***opened;
  PacketConn& far = *Out("a").flows.at(0);
  std::string buf(64, '\0');
  auto relayed = testing::RunCo(io_, [&]() -> net::awaitable<Result<void>> {
    if (auto w = co_await client_side.WritePacket(net::buffer(std::string("q")), dns); !w) {
      co_return w.error();
    }
    Result<ReceivedPacket> at_far = co_await far.ReadPacket(net::buffer(buf));
    if (!at_far) co_return at_far.error();
    EXPECT_EQ(at_far->from, Ip("127.0.0.1", 5353));
    if (auto w = co_await far.WritePacket(net::buffer(std::string("a")), at_far->from); !w) {
      co_return w.error();
    }
    Result<ReceivedPacket> back = co_await client_side.ReadPacket(net::buffer(buf));
    if (!back) co_return back.error();
    // The answer reads as coming from resolver.example:53, the address the client wrote to, not
    // from the override.
    EXPECT_EQ(back->from, dns);
    co_return Result<void>{};
  }());
  ASSERT_TRUE(relayed && *relayed) << (relayed ? relayed->error().message() : "stuck");

  // No rule: the final outbound.
  ASSERT_TRUE(open(Meta(Ip("192.0.2.1", 123))));
  ASSERT_TRUE(*opened);
  EXPECT_EQ(Out("final").dialled, std::vector<Destination>{Ip("192.0.2.1", 123)});

  // An outbound without UDP is never asked.
  ASSERT_TRUE(open(Meta(Name("video.example", 443))));
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().message(), "UDP is not supported by outbound: b");
  EXPECT_TRUE(opened->error().Is(ErrNetworkNotSupported));
  EXPECT_TRUE(Out("b").dialled.empty());
}

// A flow's first datagram is what a sniff rule sees: a DNS query is marked "dns", anything else
// is not, and either way the datagram is left for the flow to send.
TEST_F(RouterTest, UdpFlowsAreSniffedFromTheirFirstDatagram) {
  Out("a").udp = true;
  Out("final").udp = true;
  std::unique_ptr<Router> router = Make({Rule().Sniff(), Rule().Protocol({"dns"}).To("a")});
  // A well-formed DNS query for example.org to serve as a flow's first datagram.
  base::Result<std::string> query = platform::dns::BuildQuery("example.org.", 1);
  ASSERT_TRUE(query);
  struct Case {
    std::string first_packet;
    const char* want;
  };
  const Case cases[] = {
      {*query, "a"},
      {"not a query", "final"},
      {query->substr(0, query->size() - 1), "final"},  // the question cut short
      {"", "final"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Out("a").dialled.clear();
    Out("final").dialled.clear();
    // The first datagram goes to ConnectPacket as its second argument; every case, recognised or
    // not, must still open a flow.
    auto opened = testing::RunCo(io_, router->ConnectPacket(Meta(Ip("192.0.2.53", 53), "tun-in"),
                                                            {c.first_packet.begin(),
                                                             c.first_packet.end()}));
    ASSERT_TRUE(opened && *opened);
    // Only a whole query is marked "dns" and sent to "a"; the text, the query missing its last
    // byte and the empty datagram all go to final.
    EXPECT_EQ(Out(c.want).dialled.size(), 1u);
  }
}

TEST(RouterCreateTest, RefusesBadRules) {
  struct Case {
    std::vector<RouteRule> rules;
    const char* want;
  };
  const RouteRule ok = Rule().Domain({"a.example"}).To("a");
  // Errors name the rule's index and the entry's index. A /33 is out of range for IPv4, a host
  // name and a zoned IPv6 address are not addresses, empty name items are refused, and "tsl" is
  // not a known sniffer name.
  const Case cases[] = {
      {{ok, ok, Rule().Cidr({"10.0.0.0/8", "10.0.0.0/33"})},
       "parse rule[2]: ipcidr: parse [1]: invalid prefix: \"10.0.0.0/33\""},
      {{Rule().Cidr({"localhost"})},
       "parse rule[0]: ipcidr: parse [0]: invalid prefix: \"localhost\""},
      {{Rule().Cidr({"fe80::1%eth0"})},
       "parse rule[0]: ipcidr: parse [0]: invalid prefix: \"fe80::1%eth0\""},
      {{Rule().Suffix({".veln", ""})}, "parse rule[0]: domain_suffix: empty item is not allowed"},
      {{ok, Rule().Domain({""})}, "parse rule[1]: domain: empty item is not allowed"},
      {{Rule().Sniff({"tsl"})}, "parse rule[0]: sniffer: unknown sniffer: \"tsl\""},
  };
  for (const Case& c : cases) {
    option::RouteOptions options;
    options.rules = c.rules;
    // Create alone is enough here, since these checks fail before any outbound lookup is needed.
    Result<std::unique_ptr<Router>> router = Router::Create(options, {});
    ASSERT_FALSE(router) << c.want;
    EXPECT_EQ(router.error().message(), c.want);
  }
}

TEST(RouterStartTest, ResolvesFinal) {
  FakeOutbound first("first");
  FakeOutbound select("select");
  const OutboundLookup lookup = [&](std::string_view tag) -> Outbound* {
    if (tag == "first") return &first;
    if (tag == "select") return &select;
    return nullptr;
  };
  struct Case {
    const char* final_tag;
    const char* first_outbound;
    Outbound* want;
    const char* error;
  };
  // A named final must exist; an empty final falls back to the first outbound, and with both empty
  // there is no default and no error.
  const Case cases[] = {
      {"select", "first", &select, nullptr},
      {"", "first", &first, nullptr},
      {"", "", nullptr, nullptr},
      {"missing", "first", nullptr, "default outbound not found: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final_tag);
    option::RouteOptions options;
    options.final_outbound = c.final_tag;
    std::unique_ptr<Router> router = std::move(*Router::Create(options, {}));
    Result<void> started = router->Start(lookup, c.first_outbound);
    if (c.error != nullptr) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), c.error);
    } else {
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(router->default_outbound(), c.want);
    }
  }
}

TEST_F(RouterTest, ProcessNameOfALoopbackClient) {
  // This test process is the client: the rule must name the test binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  ip::tcp::acceptor listener(io_, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket client(io_);
  client.connect(listener.local_endpoint());
  ip::tcp::socket accepted = listener.accept();
  Metadata meta = Meta(Name("x.example"));
  // The accepted socket's remote end is the client socket's local end, owned by this process, so
  // the router can find the test binary from it.
  meta.source = accepted.remote_endpoint();

  std::unique_ptr<Router> router =
      Make({Rule().Process({"not-" + self}).To("b"), Rule().Process({self}).To("a")});
  EXPECT_EQ(RoutedTo(*router, meta), "a");
  // A source no local socket has: no process, so only an inverted rule matches.
  meta.source = ip::tcp::endpoint(ip::make_address("192.0.2.1"), 1);
  std::unique_ptr<Router> inverted =
      Make({Rule().Process({self}).To("b"), Rule().Process({self}).Invert().To("a")});
  EXPECT_EQ(RoutedTo(*inverted, meta), "a");
}

}  // namespace
}  // namespace engine::router
