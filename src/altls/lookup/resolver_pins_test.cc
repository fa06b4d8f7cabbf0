/*
 * Exercises the resolver-backed pin and address lookups at two levels: the answer parsers
 * parseTLSAAnswer and parseAddrAnswer get hand-built DNS messages directly, while ResolverPins is
 * pointed at a FakeResolver on a local TCP port to check the exact query bytes, the framing,
 * caching against an injected clock, timeouts, cancellation, and the error kind and message of
 * each failure. Put16, Put32, WireName, Tlsa, Answer and Framed build the wire bytes bottom-up:
 * names and records go into a message, then the message goes into a length-prefixed frame. Each
 * FakeResolver reply is used once, in script order, so a question past the script gets an empty
 * reply.
 */
#include "altls/lookup/resolver_pins.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "testing/tcp_server.h"

namespace altls {
namespace {

using testing_support::TcpServer;

// 64 hex characters each, so each decodes to the 32-byte digest that a 3 1 1 record must carry.
const std::string kDigest1 = std::string(64, '1');
const std::string kDigest2 = std::string(64, '2');

// Appends the low 16 bits of v in network (big-endian) order, high byte first.
void Put16(std::string& s, int v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}
// Also big-endian, high half first, so a TTL of 120 goes on the wire as 00 00 00 78.
void Put32(std::string& s, std::uint32_t v) {
  Put16(s, static_cast<int>(v >> 16));
  Put16(s, static_cast<int>(v & 0xFFFF));
}
// Turns a dotted name into DNS label form; every caller passes a name ending in a dot, so the last
// label stops there. "x.veln." becomes 1 'x' 4 'veln' 0, where the zero byte is the root.
std::string WireName(const std::string& dotted) {
  std::string out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    const std::size_t dot = dotted.find('.', start);
    out.push_back(static_cast<char>(dot - start));
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// One resource record as the answer section carries it; data is the raw RDATA, and Answer writes
// its length.
struct Rec {
  std::string owner;
  int type;
  int klass;
  std::uint32_t ttl;
  std::string data;
};

// TLSA RDATA is the three one-byte fields followed by the decoded digest, so Tlsa(3, 1, 1,
// kDigest1) is 35 bytes.
std::string Tlsa(int usage, int selector, int matching, const std::string& hex) {
  std::string d{static_cast<char>(usage), static_cast<char>(selector), static_cast<char>(matching)};
  const auto raw = platform::crypto::HexDecode(hex);
  d.append(raw->begin(), raw->end());
  return d;
}

// An answer message: header with `rcode`, the question, then `records`.
std::string Answer(const std::string& qname, int qtype, const std::vector<Rec>& records,
                   int rcode = 0) {
  std::string m;
  // The 12-byte header: id 0, flags 0x8180 (a response with recursion desired and available) with
  // rcode in the low four bits, one question, records.size() answers, and no authority or
  // additional records.
  Put16(m, 0);
  Put16(m, 0x8180 | rcode);
  Put16(m, 1);
  Put16(m, static_cast<int>(records.size()));
  Put16(m, 0);
  Put16(m, 0);
  // The question echoes qname with class 1 (IN). The records follow uncompressed, each with its
  // full owner name.
  m += WireName(qname);
  Put16(m, qtype);
  Put16(m, 1);
  for (const Rec& r : records) {
    m += WireName(r.owner);
    Put16(m, r.type);
    Put16(m, r.klass);
    Put32(m, r.ttl);
    Put16(m, static_cast<int>(r.data.size()));
    m += r.data;
  }
  return m;
}

// DNS over TCP prefixes each message with its length as two big-endian bytes. The fake's replies
// are stored already framed so that tests can also script broken framing.
std::string Framed(const std::string& m) {
  std::string f;
  Put16(f, static_cast<int>(m.size()));
  return f + m;
}

// A resolver that answers each framed question with the next scripted reply and records the
// questions.
struct FakeResolver {
  // Guards questions, replies and next, which the server's connection handler touches from its own
  // thread.
  std::mutex mu;
  std::vector<std::string> questions;
  std::vector<std::string> replies;  // raw bytes written back, framing included
  std::size_t next = 0;
  std::unique_ptr<TcpServer> server;

  void Start() {
    auto s = TcpServer::Start([this](int fd) {
      // Reads the two-byte length, then exactly that many question bytes. A client that closes
      // before sending the length is ignored.
      const std::string len = testing_support::ReadExactly(fd, 2);
      if (len.size() < 2) return;
      const std::size_t n = (static_cast<std::size_t>(static_cast<unsigned char>(len[0])) << 8) |
                            static_cast<unsigned char>(len[1]);
      const std::string q = testing_support::ReadExactly(fd, n);
      std::string reply;
      {
        std::lock_guard lock(mu);
        questions.push_back(q);
        // Once the script runs out, reply stays empty and the client reads end of stream.
        if (next < replies.size()) reply = replies[next++];
      }
      testing_support::WriteAllTo(fd, reply);
    });
    ASSERT_TRUE(s);
    server = std::move(*s);
  }
};

TEST(ResolverPins, SendsTheQueryAndCachesUnderTheBareName) {
  const std::string qname = "_443._tcp.shop.veln.";
  FakeResolver dns;
  dns.replies = {Framed(Answer(qname, 52, {{qname, 52, 1, 120, Tlsa(3, 1, 1, kDigest1)}}))};
  dns.Start();
  Clock::time_point now{};
  ResolverPins r;
  r.Addr = dns.server->Addr();
  r.Now = [&now] { return now; };

  // Before the name becomes the query name and the cache key, it is trimmed, lower-cased, and
  // stripped of its trailing dot and its :443 port.
  base::Result<PinSet> pins = r.PinsFor({}, "  Shop.VELN.:443 ");
  ASSERT_TRUE(pins) << pins.error().message();
  EXPECT_EQ(pins->Digests, std::vector<std::string>{kDigest1});
  EXPECT_EQ(pins->ttl, std::chrono::seconds(120));
  // Exactly the documented query: id 0, flags 0x0100, one question, nothing else.
  ASSERT_EQ(dns.questions.size(), 1u);
  // The expected query: flags 0x0100 set only recursion desired, there are no records, and the
  // question asks for type 52 (TLSA) in class 1.
  std::string want;
  Put16(want, 0);
  Put16(want, 0x0100);
  Put16(want, 1);
  Put16(want, 0);
  Put16(want, 0);
  Put16(want, 0);
  want += WireName(qname);
  Put16(want, 52);
  Put16(want, 1);
  EXPECT_EQ(dns.questions[0], want);

  // Cached under "shop.veln": no second question until the TTL has passed.
  ASSERT_TRUE(r.PinsFor({}, "shop.veln"));
  EXPECT_EQ(dns.questions.size(), 1u);
  // The entry lives exactly 120 seconds. At now = 120 it has expired, so a second question goes
  // out.
  now += std::chrono::seconds(120);
  EXPECT_FALSE(r.PinsFor({}, "shop.veln"));  // the next question gets no reply
  EXPECT_EQ(dns.questions.size(), 2u);
}

// Feeds answers straight to parseTLSAAnswer with no network involved; type 52 is TLSA, 5 is CNAME,
// and class 1 is IN while class 3 is not.
TEST(ResolverPins, ReadsTlsaAnswers) {
  const std::string q = "_443._tcp.shop.veln.";
  struct Case {
    std::string what;
    std::vector<Rec> records;
    std::vector<std::string> digests;
    std::chrono::seconds ttl;
  } cases[] = {
      {"only 3 1 1 with 32 bytes survive; the TTL minimum counts every record",
       {{q, 52, 1, 300, Tlsa(2, 1, 1, kDigest2)},
        {q, 52, 1, 200, Tlsa(3, 1, 1, kDigest1)},
        {q, 52, 1, 100, Tlsa(3, 1, 2, kDigest2 + kDigest2)},
        {q, 52, 1, 250, Tlsa(3, 1, 1, kDigest2)}},
       {kDigest1, kDigest2},
       std::chrono::seconds(100)},
      {"a single TTL of 0",
       {{q, 52, 1, 0, Tlsa(3, 1, 1, kDigest1)}},
       {kDigest1},
       std::chrono::seconds(0)},
      {"TTL 0 then 60",
       {{q, 52, 1, 0, Tlsa(3, 1, 1, kDigest1)}, {q, 52, 1, 60, Tlsa(3, 1, 1, kDigest2)}},
       {kDigest1, kDigest2},
       std::chrono::seconds(60)},
      {"owner differs only in case",
       {{"_443._TCP.Shop.VELN.", 52, 1, 30, Tlsa(3, 1, 1, kDigest1)}},
       {kDigest1},
       std::chrono::seconds(30)},
      {"other owners, types and classes are skipped; CNAMEs are not followed",
       {{"_443._tcp.other.veln.", 52, 1, 30, Tlsa(3, 1, 1, kDigest1)},
        {q, 5, 1, 30, WireName("x.veln.")},
        {q, 52, 3, 30, Tlsa(3, 1, 1, kDigest1)}},
       {},
       std::chrono::seconds(0)},
      {"data shorter than 4 bytes is ignored",
       {{q, 52, 1, 30, std::string("\x03\x01\x01", 3)}},
       {},
       std::chrono::seconds(0)},
      {"no records", {}, {}, std::chrono::seconds(0)},
  };
  // The first case gives a minimum of 100 even though that record (matching type 2) adds no
  // digest. "0 then 60" shows that a zero TTL does not pull the minimum down. Records of another
  // owner, type or class, or with data under 4 bytes, leave the TTL at 0.
  for (const Case& c : cases) {
    const std::string a = Answer(q, 52, c.records);
    base::Result<PinSet> pins =
        parseTLSAAnswer(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()), q);
    ASSERT_TRUE(pins) << c.what << ": " << pins.error().message();
    EXPECT_EQ(pins->Digests, c.digests) << c.what;
    EXPECT_EQ(pins->ttl, c.ttl) << c.what;
  }
}

base::Result<PinSet> ParseTlsa(const std::string& a, const std::string& q) {
  return parseTLSAAnswer(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()), q);
}
base::Result<std::string> ParseAddr(const std::string& a, const std::string& name) {
  return parseAddrAnswer(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                         name);
}

TEST(ResolverPins, RefusesBadTlsaAnswers) {
  const std::string q = "_443._tcp.shop.veln.";
  const std::string nopin(ErrNoPin.text);
  // Dropping the last 5 bytes leaves the record's RDLENGTH claiming more data than the message
  // holds.
  std::string truncated_record = Answer(q, 52, {{q, 52, 1, 30, Tlsa(3, 1, 1, kDigest1)}});
  truncated_record.resize(truncated_record.size() - 5);
  std::string loop = Answer(q, 52, {});
  // Byte 7 is the low byte of the header's answer count.
  loop[7] = 1;  // one answer whose owner name points at itself
  // A compression pointer (top two bits set) whose offset is its own position, so following it
  // would never end; the parser reports it as an invalid pointer.
  loop += std::string("\xC0") + static_cast<char>(loop.size());
  struct Case {
    std::string answer;
    std::string message;
  } cases[] = {
      {"\x00\x01", nopin + ": malformed DNS answer: insufficient data for header"},
      {Answer(q, 52, {}, 2), nopin + ": the resolver answered RCodeServerFailure"},
      {Answer(q, 52, {}, 5), nopin + ": the resolver answered RCodeRefused"},
      {Answer(q, 52, {}, 9), nopin + ": the resolver answered 9"},
      {Answer(q, 52, {}).substr(0, 20),
       nopin + ": malformed question section: insufficient data for label"},
      {truncated_record, nopin + ": malformed TLSA record: resource length too long"},
      {loop, nopin + ": malformed answer section: invalid pointer"},
  };
  // Rcodes 2 and 5 are reported by name and the unknown 9 as a number. Cutting the message to 20
  // bytes ends inside the "_tcp" label of the question.
  for (const Case& c : cases) {
    base::Result<PinSet> pins = ParseTlsa(c.answer, q);
    ASSERT_FALSE(pins) << c.message;
    EXPECT_TRUE(pins.error().Is(ErrNoPin));
    EXPECT_EQ(pins.error().message(), c.message);
  }
  // Rcode 3 (name error) alone maps to ErrNameNotResolved, with the kind's text as the whole
  // message; every other failure here is ErrNoPin.
  base::Result<PinSet> nx = ParseTlsa(Answer(q, 52, {}, 3), q);
  ASSERT_FALSE(nx);
  EXPECT_TRUE(nx.error().Is(ErrNameNotResolved));
  EXPECT_EQ(nx.error().message(), ErrNameNotResolved.text);
}

TEST(ResolverPins, ReadsAddressAnswers) {
  const std::string q = "shop.veln.";
  // The CNAME from shop.veln. to edge.veln. is followed to edge's A record, whose four bytes are
  // written as a dotted quad.
  base::Result<std::string> a =
      ParseAddr(Answer(q, 1,
                       {{q, 5, 1, 60, WireName("edge.veln.")},
                        {"edge.veln.", 1, 1, 60, std::string("\x0a\x00\x00\x07", 4)}}),
                "shop.veln");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "10.0.0.7");

  const std::string unreach(ErrUnreachable.text);
  const std::string resolver(ErrResolverUnavailable.text);
  struct Case {
    std::string answer;
    const base::ErrorKind* kind;
    std::string message;
  } cases[] = {
      {Answer(q, 1, {}, 3), &ErrUnreachable,
       unreach + ": the resolver answered RCodeNameError for shop.veln"},
      {Answer(q, 1, {}, 2), &ErrUnreachable,
       unreach + ": the resolver answered RCodeServerFailure for shop.veln"},
      {Answer(q, 1, {}), &ErrUnreachable, unreach + ": shop.veln has no address"},
      {"\x01", &ErrResolverUnavailable,
       resolver + ": malformed DNS answer: insufficient data for header"},
      {Answer(q, 1, {{q, 1, 1, 60, "\x0a\x00"}}), &ErrResolverUnavailable,
       resolver + ": malformed A record: A record data is not 4 bytes"},
      {Answer(q, 1, {}).substr(0, 14), &ErrResolverUnavailable,
       resolver + ": malformed question section: insufficient data for label"},
  };
  // Resolver verdicts (name error, server failure, no address) are ErrUnreachable and name the
  // name. Undecodable messages are ErrResolverUnavailable. Cutting at 14 bytes ends inside the
  // "shop" label.
  for (const Case& c : cases) {
    base::Result<std::string> r = ParseAddr(c.answer, "shop.veln");
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ResolverPins, TransportFailures) {
  const std::string resolver(ErrResolverUnavailable.text);
  // Framing: a zero length, a reply cut short, nothing at all.
  struct Case {
    std::string reply;
    std::string message;
  } cases[] = {
      {std::string("\x00\x00", 2),
       resolver + ": reading the DNS answer: implausible answer length 0"},
      {std::string("\x00\x10\x00", 3), resolver + ": reading the DNS answer: unexpected EOF"},
      {"", resolver + ": reading the DNS answer: unexpected EOF"},
  };
  // Each case gets a fresh resolver and ResolverPins, so no cache carries over. A zero length is
  // rejected before any read, a length of 16 followed by one byte ends early, and an empty reply
  // ends before the length itself.
  for (const Case& c : cases) {
    FakeResolver dns;
    dns.replies = {c.reply};
    dns.Start();
    ResolverPins r;
    r.Addr = dns.server->Addr();
    base::Result<PinSet> pins = r.PinsFor({}, "shop.veln");
    ASSERT_FALSE(pins);
    EXPECT_TRUE(pins.error().Is(ErrResolverUnavailable));
    EXPECT_EQ(pins.error().message(), c.message);
    EXPECT_EQ(r.cache().size(), 0u) << "errors are never cached";
  }

  // With Addr unset, no connection is attempted.
  ResolverPins none;
  base::Result<PinSet> no_addr = none.PinsFor({}, "shop.veln");
  ASSERT_FALSE(no_addr);
  EXPECT_EQ(no_addr.error().message(),
            resolver + ": cannot reach the veln resolver: no resolver address is configured");

  ResolverPins refused;
  // Starting and then stopping a server leaves a local port with nothing listening, so the dial is
  // refused. Only the prefix is checked because the system's wording follows it.
  auto closed = TcpServer::Start([](int) {});
  ASSERT_TRUE(closed);
  refused.Addr = (*closed)->Addr();
  (*closed)->Stop();
  base::Result<std::string> addr = refused.AddrFor({}, "shop.veln");
  ASSERT_FALSE(addr);
  EXPECT_TRUE(addr.error().Is(ErrResolverUnavailable));
  EXPECT_TRUE(addr.error().message().starts_with(resolver + ": cannot reach the veln resolver: "))
      << addr.error().message();
}

TEST(ResolverPins, StalledResolverCostsTheCallersDeadline) {
  // Reads and never answers, so the client's read waits until its own deadline or stop request.
  auto stalled = TcpServer::Start([](int fd) { testing_support::ReadExactly(fd, 1 << 16); });
  ASSERT_TRUE(stalled);
  ResolverPins r;
  r.Addr = (*stalled)->Addr();
  const Clock::time_point start = Clock::now();
  base::Result<PinSet> pins =
      r.PinsFor(Context{}.WithTimeout(std::chrono::milliseconds(300)), "shop.veln");
  ASSERT_FALSE(pins);
  EXPECT_EQ(pins.error().message(),
            std::string(ErrResolverUnavailable.text) + ": reading the DNS answer: i/o timeout");
  // A generous bound: the failure must come from the 300 ms deadline, well before 3 seconds.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  // A stop request ends the wait as well.
  std::stop_source stop;
  // There is no deadline here, so only the stop request, sent after 100 ms, can end the wait.
  Context ctx;
  ctx.stop = stop.get_token();
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  pins = r.PinsFor(ctx, "shop.veln");
  stopper.join();
  ASSERT_FALSE(pins);
  EXPECT_TRUE(pins.error().message().ends_with("operation canceled")) << pins.error().message();
  (*stalled)->Stop();
}

TEST(ResolverPins, NamesThatCannotBeAsked) {
  ResolverPins r;
  r.Addr = "127.0.0.1:1";  // never reached
  const std::string nopin(ErrNoPin.text);
  struct Case {
    std::string name;
    const base::ErrorKind* kind;
    std::string message;
  } cases[] = {
      {" . ", &ErrNoPin, nopin + ": empty name"},
      {"a..veln", &ErrNoPin, nopin + ": zero length segment"},
      {std::string(64, 'a') + ".veln", &ErrNoPin, nopin + ": segment length too long"},
      {std::string(250, 'a'), &ErrNoPin,
       nopin + ": \"_443._tcp." + std::string(250, 'a') + ".\" is not a usable name"},
  };
  // The length of the whole query name is judged before its labels. A 250-character label is
  // reported as an unusable name, quoted with its _443._tcp. prefix, while a 64-character label in
  // a short name trips the segment limit.
  for (const Case& c : cases) {
    base::Result<PinSet> pins = r.PinsFor({}, c.name);
    ASSERT_FALSE(pins) << c.name;
    EXPECT_TRUE(pins.error().Is(*c.kind));
    EXPECT_EQ(pins.error().message(), c.message);
  }
  // AddrFor asks for the bare name, so its errors carry ErrUnreachable and quote the name without
  // a prefix.
  base::Result<std::string> addr = r.AddrFor({}, "");
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().message(), std::string(ErrUnreachable.text) + ": empty name");
  addr = r.AddrFor({}, std::string(255, 'b'));
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().message(), std::string(ErrUnreachable.text) + ": \"" +
                                        std::string(255, 'b') + "\" is not a usable name");
}

TEST(ResolverPins, AddressesGetPort443AndEmptySetsAreCachedBriefly) {
  const std::string q = "_443._tcp.bare.veln.";
  FakeResolver dns;
  // Three scripted replies: the A answer for AddrFor, then two empty TLSA answers, one for the
  // first PinsFor and one for the PinsFor after expiry.
  dns.replies = {Framed(Answer("bare.veln.", 1,
                               {{"bare.veln.", 1, 1, 60, std::string("\x0a\x00\x00\x07", 4)}})),
                 Framed(Answer(q, 52, {})), Framed(Answer(q, 52, {}))};
  dns.Start();
  Clock::time_point now{};
  ResolverPins r;
  r.Addr = dns.server->Addr();
  r.Now = [&now] { return now; };
  base::Result<std::string> addr = r.AddrFor({}, "Bare.Veln.");
  ASSERT_TRUE(addr) << addr.error().message();
  // The address source appends port 443 to the resolved address.
  EXPECT_EQ(*addr, "10.0.0.7:443");

  base::Result<PinSet> pins = r.PinsFor({}, "bare.veln");
  ASSERT_TRUE(pins);
  EXPECT_TRUE(pins->Empty());
  // The empty set carries TTL 0 but is still cached for 20 seconds: at 19 s no new question goes
  // out, and at 20 s the third one does.
  now += std::chrono::seconds(19);
  ASSERT_TRUE(r.PinsFor({}, "bare.veln"));
  EXPECT_EQ(dns.questions.size(), 2u);
  now += std::chrono::seconds(1);
  ASSERT_TRUE(r.PinsFor({}, "bare.veln"));
  EXPECT_EQ(dns.questions.size(), 3u);
}

}  // namespace
}  // namespace altls
