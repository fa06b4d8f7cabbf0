// The alt-TLS lookups against real peers that nobody here wrote: the system's authoritative DNS
// server (knotd) with zones the test writes, and local Ethereum nodes (ganache) running a small
// registry contract compiled with solc. Each is asked directly and through the tunnel the way
// `up` asks it: the engine in process with its SOCKS5 inbound and a Trojan node (the system's
// trojan server). The pins found are then used to dial loopback TLS origins.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "altls/dial/origin.h"
#include "altls/lookup/chain_pins.h"
#include "altls/lookup/resolver_pins.h"
#include "engine/engine.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "platform/socks5/socks5.h"
#include "testing/evm_chain.h"
#include "testing/https_server.h"
#include "testing/knot_server.h"
#include "testing/spki_digest.h"
#include "testing/tcp_server.h"
#include "testing/test_ca.h"
#include "testing/trojan_server.h"

namespace integration {
namespace {

using altls::Context;
using altls::PinSet;
using testing_support::EvmChain;
using testing_support::KnotServer;

// The Trojan server and the engine's outbound are both configured with this one password, which is
// what lets the node accept the tunnel.
constexpr char kPassword[] = "altls-node-password";

// Records a test failure if the digest cannot be computed, but still returns, so setup can carry
// on with an empty pin.
std::string DigestOfPem(const std::string& pem) {
  base::Result<std::string> digest = testing_support::SpkiSha256Hex(pem);
  EXPECT_TRUE(digest) << digest.error().message();
  return digest ? *digest : std::string();
}

// Every lookup and dial below gets its own fresh deadline of the given length.
Context Within(std::chrono::milliseconds limit) { return Context{}.WithTimeout(limit); }

// The engine in process: a SOCKS5 inbound and one Trojan outbound to the system's trojan server.
class Tunnel {
 public:
  // Starts the Trojan node first because the engine's outbound needs its port. Any failure is
  // recorded and yields nullptr, which the caller's ASSERT_TRUE then stops on.
  static std::unique_ptr<Tunnel> Start(const testing_support::TestCa& ca,
                                       const testing_support::CertKeyPem& leaf,
                                       std::uint16_t fallback_port) {
    auto t = std::make_unique<Tunnel>();
    auto node = testing_support::TrojanServer::Start(
        {.cert = leaf, .passwords = {kPassword}, .fallback_port = fallback_port});
    if (!node) {
      ADD_FAILURE() << node.error().message();
      return nullptr;
    }
    t->node_ = std::move(*node);
    // The mixed inbound listens on port 0, so the system picks a port, which MixedEndpoint reports
    // after Start. The outbound verifies the node's TLS against this test's CA under the name
    // "localhost". The PEM goes through json::Write so its line breaks are escaped inside the JSON
    // string.
    const std::string doc =
        R"({"log": {"level": "warn"},
        "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0}],
        "outbounds": [{"type": "trojan", "tag": "node", "server": "127.0.0.1", "server_port": )" +
        std::to_string(t->node_->port()) + R"(, "password": ")" + kPassword +
        R"(", "tls": {"enabled": true, "server_name": "localhost", "certificate": [)" +
        platform::json::Write(platform::json::Value::String(ca.cert_pem())) + "]}}]}";
    const engine::Context context = engine::NewContext();
    auto options = engine::Parse(context, doc);
    if (!options) {
      ADD_FAILURE() << options.error().message();
      return nullptr;
    }
    auto instance = engine::Instance::Create(context, *options);
    if (!instance) {
      ADD_FAILURE() << instance.error().message();
      return nullptr;
    }
    t->instance_ = std::move(*instance);
    if (auto started = t->instance_->Start(); !started) {
      ADD_FAILURE() << started.error().message();
      return nullptr;
    }
    t->proxy_ = "127.0.0.1:" + std::to_string(t->instance_->MixedEndpoint()->port());
    return t;
  }
  // The engine is closed before the node stops, so the outbound is not left pointing at a node
  // that has gone away.
  ~Tunnel() {
    if (instance_) (void)instance_->Close();
    if (node_) node_->Stop();
  }
  // Each call yields a SOCKS5 dialer aimed at the engine's inbound; connections made through it
  // leave via the Trojan node.
  altls::Dialer Dialer() const { return altls::Socks5Dialer(proxy_); }
  std::string NodeLog() const { return node_->Log(); }

 private:
  std::unique_ptr<testing_support::TrojanServer> node_;
  std::unique_ptr<engine::Instance> instance_;
  std::string proxy_;
};

// Material shared by the tests: a CA, the origin's leaf and its pin, the node's leaf.
class AltlsPeers : public ::testing::Test {
 protected:
  // The origin's leaf covers shop.veln and 127.0.0.1. Its SPKI SHA-256 digest, as hex, is the pin
  // the DNS zone and the registry publish. The origin answers 200 "pinned origin" to any request.
  void SetUp() override {
    auto ca = testing_support::TestCa::Create();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<testing_support::TestCa>(std::move(*ca));
    auto origin_leaf = ca_->Issue({.dns_names = {"shop.veln"}, .ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(origin_leaf);
    origin_leaf_ = *origin_leaf;
    origin_pin_ = DigestOfPem(origin_leaf_.cert_pem);
    auto node_leaf = ca_->Issue();
    ASSERT_TRUE(node_leaf);
    node_leaf_ = *node_leaf;
    auto origin =
        testing_support::HttpsServer::Start(origin_leaf_, [](const testing_support::Incoming&) {
          return testing_support::Reply{200, {}, "pinned origin"};
        });
    ASSERT_TRUE(origin);
    origin_ = std::move(*origin);
  }

  std::unique_ptr<testing_support::TestCa> ca_;
  testing_support::CertKeyPem origin_leaf_;
  testing_support::CertKeyPem node_leaf_;
  std::string origin_pin_;
  std::unique_ptr<testing_support::HttpsServer> origin_;
};

// Both are 64 hex characters, the length of a SHA-256 hex digest, but they match no real key, so a
// pin set holding only these must refuse the origin.
const std::string kOtherPin = std::string(64, 'c');
const std::string kTarskPin = std::string(64, 'd');

class ResolverPeer : public AltlsPeers {
 protected:
  void SetUp() override {
    // The skip comes before the base SetUp, so nothing is created when knotd is missing.
    if (!KnotServer::Available())
      GTEST_SKIP() << testing_support::kKnotServerPath << " is not installed";
    AltlsPeers::SetUp();
    // Under the TLSA standard, only records with usage 3, selector 1 and matching type 1 carry a
    // usable SHA-256 pin of the key. shop has two of those plus a 2 0 1 record and a 3 1 2 record
    // with a doubled-length digest, so exactly two pins should come back. Record TTLs differ on
    // purpose so each case can check which TTL is reported.
    const std::string veln =
        "$ORIGIN veln.\n$TTL 300\n"
        "@ IN SOA ns.veln. admin.veln. 1 3600 600 86400 60\n"
        "@ IN NS ns.veln.\n"
        "ns IN A 127.0.0.1\n"
        "shop 60 IN A 127.0.0.1\n"
        "_443._tcp.shop 120 IN TLSA 3 1 1 " +
        origin_pin_ +
        "\n"
        "_443._tcp.shop 120 IN TLSA 3 1 1 " +
        kOtherPin +
        "\n"
        "_443._tcp.shop 120 IN TLSA 2 0 1 " +
        kOtherPin +
        "\n"
        "_443._tcp.shop 120 IN TLSA 3 1 2 " +
        kOtherPin + kOtherPin +
        "\n"
        "brief 10 IN A 127.0.0.1\n"
        "_443._tcp.brief 10 IN TLSA 3 1 1 " +
        kOtherPin +
        "\n"
        "bare IN A 10.0.0.9\n"
        "quiet IN A 10.0.0.9\n"
        "_443._tcp.quiet IN TXT \"no key published\"\n"
        "other 60 IN A 10.0.0.9\n"
        "_443._tcp.other 45 IN TLSA 2 0 1 " +
        kOtherPin +
        "\n"
        "alias IN CNAME edge.veln.\n"
        "edge IN A 10.0.0.7\n";
    // A second zone on the same server, so lookups must pick the right zone by the name's suffix.
    const std::string tarsk =
        "$ORIGIN tarsk.\n$TTL 300\n"
        "@ IN SOA ns.tarsk. admin.tarsk. 1 3600 600 86400 60\n"
        "@ IN NS ns.tarsk.\n"
        "ns IN A 127.0.0.1\n"
        "mail IN A 127.0.0.2\n"
        "_443._tcp.mail 3600 IN TLSA 3 1 1 " +
        kTarskPin + "\n";
    auto dns = KnotServer::Start({{"veln", veln}, {"tarsk", tarsk}});
    ASSERT_TRUE(dns) << dns.error().message();
    dns_ = std::move(*dns);
  }

  std::unique_ptr<KnotServer> dns_;
};

TEST_F(ResolverPeer, PinsAndAddressesFromARealServer) {
  // With no Dial set, the resolver is queried directly at the server's address.
  altls::ResolverPins r;
  r.Addr = dns_->Addr();
  struct Case {
    std::string name;
    std::vector<std::string> digests;
    std::chrono::seconds ttl;
  } cases[] = {
      {"Shop.VELN.:443", {origin_pin_, kOtherPin}, std::chrono::seconds(120)},
      {"brief.veln", {kOtherPin}, std::chrono::seconds(10)},
      {"mail.tarsk", {kTarskPin}, std::chrono::seconds(3600)},
      // The owner name exists without a TLSA record: an empty set.
      {"quiet.veln", {}, std::chrono::seconds(0)},
      // Only a record of another usage: no pin, yet its TTL counts.
      {"other.veln", {}, std::chrono::seconds(45)},
  };
  // The names show normalisation: mixed case, a trailing dot and ":443" resolve the same as
  // "shop.veln". The TTL reported is the TLSA RRset's own, falling back to 0 when no TLSA record
  // exists at all.
  for (const Case& c : cases) {
    base::Result<PinSet> pins = r.PinsFor(Within(std::chrono::seconds(5)), c.name);
    ASSERT_TRUE(pins) << c.name << ": " << pins.error().message();
    // The server may order an RRset as it likes.
    std::vector<std::string> got = pins->Digests;
    std::vector<std::string> want = c.digests;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(pins->ttl, c.ttl) << c.name;
  }
  // All five successful lookups, including the two with empty sets, are cached.
  EXPECT_EQ(r.cache().size(), 5u);

  // A name without any record, and a name with an address but no TLSA owner name: the server
  // answers both with the name error.
  for (const char* name : {"missing.veln", "bare.veln"}) {
    // bare.veln has an address but no _443._tcp owner name, so the server answers with a name
    // error just as it does for a name with no records at all.
    base::Result<PinSet> missing = r.PinsFor(Within(std::chrono::seconds(5)), name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().message(), altls::ErrNameNotResolved.text) << name;
  }
  // The count is still 5, so neither name error was added to the cache.
  EXPECT_EQ(r.cache().size(), 5u);
  // example.com lies in neither zone the server holds. The server refuses the query instead of
  // answering it, and that refusal surfaces as a no-pin error.
  base::Result<PinSet> outside = r.PinsFor(Within(std::chrono::seconds(5)), "example.com");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            std::string(altls::ErrNoPin.text) + ": the resolver answered RCodeRefused");

  // AddrFor appends port 443 to the A record it finds.
  EXPECT_EQ(*r.AddrFor(Within(std::chrono::seconds(5)), "shop.veln"), "127.0.0.1:443");
  EXPECT_EQ(*r.AddrFor(Within(std::chrono::seconds(5)), "alias.veln"), "10.0.0.7:443")
      << "the A record after the CNAME is taken";
  // For an address, a name error is reported as unreachable, unlike the pin lookup, which reports
  // the name as not resolved.
  base::Result<std::string> nx = r.AddrFor(Within(std::chrono::seconds(5)), "missing.veln");
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().message(), std::string(altls::ErrUnreachable.text) +
                                      ": the resolver answered RCodeNameError for missing.veln");
}

TEST_F(ResolverPeer, ThroughTheTunnelToAPinnedOrigin) {
  if (!testing_support::TrojanServer::Available()) GTEST_SKIP() << "trojan is not installed";
  // The node's fallback port is the DNS server's port here.
  auto tunnel = Tunnel::Start(*ca_, node_leaf_, dns_->port());
  ASSERT_TRUE(tunnel);
  altls::ResolverPins r;
  r.Addr = dns_->Addr();
  // The resolver's connections now go through the SOCKS5 inbound and out via the Trojan node,
  // rather than straight to the server.
  r.Dial = tunnel->Dialer();
  base::Result<PinSet> pins = r.PinsFor(Within(std::chrono::seconds(5)), "shop.veln");
  ASSERT_TRUE(pins) << pins.error().message() << "\nnode log: " << tunnel->NodeLog();
  // Both 3 1 1 pins for shop.veln arrive through the tunnel as they do directly.
  EXPECT_EQ(pins->Digests.size(), 2u);
  // The question went through the node, which names its target in its log.
  EXPECT_NE(tunnel->NodeLog().find(std::to_string(dns_->port())), std::string::npos)
      << tunnel->NodeLog();

  // The origin's address comes from the resolver; only the port is the test server's.
  const altls::AddrOverride via_resolver =
      [&r, this](const Context& ctx, std::string_view name) -> base::Result<std::string> {
    // Errors from the resolver are passed on unchanged.
    base::Result<std::string> addr = r.AddrFor(ctx, name);
    if (!addr) return addr.error();
    return addr->substr(0, addr->rfind(':') + 1) + std::to_string(origin_->port());
  };
  base::Result<std::string> addr =
      altls::originAddr(Within(std::chrono::seconds(5)), via_resolver, &r, "shop.veln");
  ASSERT_TRUE(addr) << addr.error().message();
  // The origin is dialled through the tunnel and its key checked against the pin set; the peer
  // digest must equal the origin's own pin.
  base::Result<std::unique_ptr<altls::OriginConn>> conn = altls::DialOrigin(
      Within(std::chrono::seconds(5)), tunnel->Dialer(), *addr, "shop.veln", *pins);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->PeerDigest(), origin_pin_);

  // brief.veln publishes only another key: the same origin is refused.
  base::Result<PinSet> other = r.PinsFor(Within(std::chrono::seconds(5)), "brief.veln");
  ASSERT_TRUE(other);
  // Same address and key as before, but brief.veln's pin set holds only kOtherPin, so the key
  // check must fail with a key mismatch.
  conn = altls::DialOrigin(Within(std::chrono::seconds(5)), tunnel->Dialer(), *addr, "brief.veln",
                           *other);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(altls::ErrKeyMismatch)) << conn.error().message();
}

// Three ganache nodes with the registry deployed at the same address on each: A and B hold the
// same records, C holds another key for shop.veln and reverts for broken.veln.
class ChainPeers : public AltlsPeers {
 protected:
  // Three chains are started and the registry deployed once per test process, since starting nodes
  // is costly. If the tools are missing, chains_ stays null and SetUp skips before reaching its
  // assert.
  static void SetUpTestSuite() {
    if (!EvmChain::Available()) return;
    auto code = EvmChain::Registry();
    ASSERT_TRUE(code) << code.error().message();
    auto chains = EvmChain::StartMany(3);
    ASSERT_TRUE(chains) << chains.error().message();
    chains_ = new std::vector<std::unique_ptr<EvmChain>>(std::move(*chains));
    for (auto& chain : *chains_) {
      auto address = chain->Deploy(*code);
      ASSERT_TRUE(address) << address.error().message();
      // registry_ keeps the last deployment's address, and every test uses it for all three nodes.
      // The tests therefore rely on each deployment landing at the same address.
      registry_ = *address;
    }
  }
  // chains_ is a heap pointer so the nodes are created and destroyed only at suite boundaries, in
  // these two functions.
  static void TearDownTestSuite() {
    delete chains_;
    chains_ = nullptr;
  }
  void SetUp() override {
    if (!EvmChain::Available())
      GTEST_SKIP() << "ganache and solc are not installed in " << EvmChain::NpmDir();
    ASSERT_NE(chains_, nullptr);
    AltlsPeers::SetUp();
    auto code = EvmChain::Registry();
    ASSERT_TRUE(code);
    // A transaction's calldata is the 4-byte function selector followed by the ABI encoding of the
    // owner and record strings; the selector size is checked before the fixed-size span is built
    // from it.
    const auto set = [&](EvmChain& chain, const std::string& owner, const std::string& record) {
      const auto selector = platform::crypto::HexDecode(code->set_selector);
      ASSERT_TRUE(selector && selector->size() == 4);
      const std::vector<std::uint8_t> data = altls::abiEncodeStrings(
          std::span<const std::uint8_t, 4>(selector->data(), 4), owner, record);
      auto r = chain.Transact(registry_, platform::crypto::HexEncode(data));
      ASSERT_TRUE(r) << r.error().message();
    };
    // A record value is the TTL and then comma-separated TLSA fields, here 120 seconds with two 3
    // 1 1 pins.
    const std::string agreed = "120, 3 1 1 " + origin_pin_ + ", 3 1 1 " + kOtherPin;
    // Nodes 0 and 1 get the agreed shop record and node 2 another key. All three first get the
    // agreed broken.veln record, which node 2 then marks broken.
    for (int i = 0; i < 3; ++i) {
      EvmChain& chain = *(*chains_)[static_cast<std::size_t>(i)];
      set(chain, "_443._tcp.shop.veln", i < 2 ? agreed : "120, 3 1 1 " + kTarskPin);
      set(chain, "_443._tcp.broken.veln", agreed);
    }
    // The break transaction with an empty record is sent to node 2 only, so from then on node 2
    // reverts lookups of broken.veln while nodes 0 and 1 still answer them.
    const auto brk = platform::crypto::HexDecode(code->break_selector);
    const std::vector<std::uint8_t> data = altls::abiEncodeStrings(
        std::span<const std::uint8_t, 4>(brk->data(), 4), "_443._tcp.broken.veln", "");
    ASSERT_TRUE((*chains_)[2]->Transact(registry_, platform::crypto::HexEncode(data)));
  }
  // The JSON-RPC URL of the node at index i: 0 is A, 1 is B, 2 is C.
  std::string Url(int i) const { return (*chains_)[static_cast<std::size_t>(i)]->Url(); }

  static std::vector<std::unique_ptr<EvmChain>>* chains_;
  static std::string registry_;
};
std::vector<std::unique_ptr<EvmChain>>* ChainPeers::chains_ = nullptr;
std::string ChainPeers::registry_;

// One test for both, since every test process starts its own three nodes.
TEST_F(ChainPeers, AgreementDirectlyAndThroughTheTunnel) {
  const std::string chain_kind(altls::ErrChainUnavailable.text);
  // Stand-ins for a provider that never answers and one that answers garbage.
  const std::string kStall = "stall";
  const std::string kGarbage = "garbage";
  // An empty error means the lookup must succeed with the given digests. Otherwise the error text
  // must start with the given prefix and the error must be a chain-unavailable error.
  struct Case {
    std::string what;
    std::vector<std::string> urls;
    std::string name;
    std::vector<std::string> digests;  // when the lookup succeeds
    std::string error;                 // prefix of the message otherwise
  } cases[] = {
      {"A and B agree; C differs, one never answers, one is garbage",
       {kStall, kGarbage, Url(2), Url(0), Url(1)},
       "shop.veln",
       {origin_pin_, kOtherPin},
       ""},
      {"A alone", {Url(0)}, "shop.veln", {origin_pin_, kOtherPin}, ""},
      {"A and C disagree",
       {Url(0), Url(2)},
       "shop.veln",
       {},
       chain_kind + ": 2 providers answered about shop.veln and did not agree"},
      {"C reverts, so A is alone",
       {Url(2), Url(0)},
       "broken.veln",
       {},
       chain_kind + ": only 1 of 2 providers answered, and 2 must agree: rpc " + Url(2) + ": "},
      {"garbage and A",
       {kGarbage, Url(0)},
       "shop.veln",
       {},
       chain_kind + ": only 1 of 2 providers answered, and 2 must agree: rpc http://"},
      {"no record", {Url(0), Url(1)}, "none.veln", {}, ""},
  };
  for (const Case& c : cases) {
    // A fresh reader per case, so no result or cache carries over from one case to the next.
    altls::ChainPins chain;
    // Declared after the reader, so they stop first and no provider task is left waiting.
    auto stalled = testing_support::TcpServer::Start(
        [](int fd) { testing_support::ReadExactly(fd, 1 << 16); });
    // Reads one byte of the request, then answers with a valid HTTP head whose body is not a
    // JSON-RPC reply.
    auto garbage = testing_support::TcpServer::Start([](int fd) {
      testing_support::ReadExactly(fd, 1);
      testing_support::WriteAllTo(
          fd, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n\x01\xff{]garbage");
    });
    // The stalled server waits for 64 KiB that never arrive, so it holds its connection open
    // without ever answering.
    ASSERT_TRUE(stalled && garbage);
    for (const std::string& url : c.urls) {
      // Provider order follows the case, so the stalled and garbage providers may be tried first
      // and must not keep the others from being counted.
      chain.RPCURLs.push_back(url == kStall     ? "http://" + (*stalled)->Addr() + "/"
                              : url == kGarbage ? "http://" + (*garbage)->Addr() + "/"
                                                : url);
    }
    chain.Registry = registry_;
    const auto start = altls::Clock::now();
    // The bound below is 2 s short of this 8 s context, so a provider that never answers must not
    // hold the lookup to its deadline.
    base::Result<PinSet> pins = chain.PinsFor(Within(std::chrono::seconds(8)), c.name);
    EXPECT_LT(altls::Clock::now() - start, std::chrono::seconds(6)) << c.what;
    // As the cases show, one provider alone suffices, two must both answer and agree, and node C's
    // different key breaks agreement with A.
    if (c.error.empty()) {
      ASSERT_TRUE(pins) << c.what << ": " << pins.error().message();
      // "no record" succeeds with an empty set; its TTL is not checked because only cases with
      // digests carry one.
      EXPECT_EQ(pins->Digests, c.digests) << c.what;
      if (!c.digests.empty()) {
        EXPECT_EQ(pins->ttl, std::chrono::seconds(120));
      }
    } else {
      ASSERT_FALSE(pins) << c.what;
      EXPECT_TRUE(pins.error().Is(altls::ErrChainUnavailable));
      EXPECT_TRUE(pins.error().message().starts_with(c.error)) << pins.error().message();
    }
  }

  // Through the tunnel, as up asks, and on to the origin with the agreed pins.
  if (!testing_support::TrojanServer::Available()) GTEST_SKIP() << "trojan is not installed";
  // Here the node's fallback port is the origin's port.
  auto tunnel = Tunnel::Start(*ca_, node_leaf_, origin_->port());
  ASSERT_TRUE(tunnel);
  // Only A and B are used, and they agree, so the lookup through the tunnel should succeed.
  altls::ChainPins chain;
  chain.RPCURLs = {Url(0), Url(1)};
  chain.Registry = registry_;
  chain.Dial = tunnel->Dialer();
  // ChainFirst is given only the chain reader, so the pins here must come from the registry via
  // the tunnel.
  altls::ChainFirst first;
  first.Chain = &chain;
  base::Result<PinSet> pins = first.PinsFor(Within(std::chrono::seconds(8)), "shop.veln");
  ASSERT_TRUE(pins) << pins.error().message() << "\nnode log: " << tunnel->NodeLog();
  // The port is everything after the last ':' of A's URL. Finding it in the node's log shows the
  // RPC went through the Trojan node.
  const std::string provider_port = Url(0).substr(Url(0).rfind(':') + 1);
  EXPECT_NE(tunnel->NodeLog().find(provider_port), std::string::npos) << tunnel->NodeLog();

  // The origin is dialled at a fixed loopback address, and the agreed pins must accept its key.
  const std::string addr = "127.0.0.1:" + std::to_string(origin_->port());
  auto conn = altls::DialOrigin(Within(std::chrono::seconds(5)), tunnel->Dialer(), addr,
                                "shop.veln", *pins);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->PeerDigest(), origin_pin_);
}

}  // namespace
}  // namespace integration
