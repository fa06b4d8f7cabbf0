// End to end: the real `veln-client up` against a test control plane that serves a freshly
// signed bundle whose nodes are the system's Trojan server on loopback, with curl as the
// browser and a loopback web origin as the site. What is checked is what a user sees: the
// output and exit status of `up`, and the bytes that arrive through its proxy port.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "altls/lookup/chain_pins.h"
#include "base/strings.h"
#include "platform/crypto/crypto.h"
#include "testing/evm_chain.h"
#include "testing/process.h"
#include "testing/trojan_server.h"
#include "tests/integration/up_fixture.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace integration {
namespace {

namespace crypto = platform::crypto;
using std::chrono::seconds;
using testing_support::EvmChain;
using testing_support::ProcessOutcome;

constexpr char kPassword[] = "node-pw-Tq4-never-shown";
// Big enough that a relay that loses, reorders or truncates data is caught; small enough for
// a sanitizer build on two cores.
constexpr std::size_t kBigSize = 64 << 20;

// What `up` writes to standard error when the probe gets no answer through the tunnel. Here it
// never does: the probe's host is public, out of reach of a loopback-only test machine, and even
// where it is reachable its certificate does not chain to the test CA, the only root trusted.
constexpr char kNoTraffic[] =
    "tunnel check: Connected, but nothing is getting through\n"
    "         The connection to the node was established and then carried nothing: a test "
    "request through it got no reply at all. That is what it looks like from here when the node "
    "no longer accepts the credentials in this configuration, or when the node has moved and "
    "something else now answers at its address. The node credentials on this device are most "
    "likely out of date — import a fresh configuration. Trying another node first is worth a "
    "moment if the list has one.\n";

class UpTest : public UpFixture {
 protected:
  static void SetUpTestSuite() { StartSuite(kBigSize); }

  void SetUp() override {
    UpFixture::SetUp();
    if (!testing_support::TrojanServer::Available()) {
      GTEST_SKIP() << testing_support::kTrojanServerPath << " is not installed";
    }
  }

  std::uint16_t StartNode() { return StartTrojanNode(kPassword); }

  // A control plane that serves one bundle naming Trojan nodes on these ports of 127.0.0.1 as n0,
  // n1, ... The test CA's root is each node's pinned certificate.
  ControlPlane& StartTrojanControlPlane(const std::vector<std::uint16_t>& node_ports) {
    std::vector<std::string> nodes;
    for (std::size_t i = 0; i < node_ports.size(); ++i) {
      nodes.push_back(TrojanNodeEntry("n" + std::to_string(i), node_ports[i], kPassword));
    }
    return StartControlPlane(nodes);
  }

  // What `up` prints before its SOCKS5 line for StartTrojanControlPlane(node_ports).
  static std::string Summary(const ControlPlane& cp, const std::vector<std::uint16_t>& node_ports) {
    std::string s = "control plane: " + cp.url() + " (from your config)\nverified bundle v1 for " +
                    kIdentity + ": " + std::to_string(node_ports.size()) +
                    " node(s), expires 2100-01-01 00:00:00Z\n";
    for (std::size_t i = 0; i < node_ports.size(); ++i) {
      s += "  - n" + std::to_string(i) + "  127.0.0.1:" + std::to_string(node_ports[i]) +
           "  sni=localhost\n";
    }
    return s;
  }
};

TEST_F(UpTest, CarriesTrafficThroughTheNodeInBothProxyDialectsAndStopsOnInterrupt) {
  const std::vector<std::uint16_t> ports = {StartNode()};
  ControlPlane& cp = StartTrojanControlPlane(ports);
  ASSERT_TRUE(StartUp(Env(cp)));
  UpRun& up = *up_;
  EXPECT_EQ(up.Out(), Summary(cp, ports) + SocksLine());

  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(socks_port_);
  const struct {
    const char* what;
    std::vector<std::string> proxy;
    std::string url;
  } cases[] = {
      {"SOCKS5, the origin named", Socks(), OriginUrl("/big")},
      {"HTTP proxy, absolute URL", {"-x", proxy_url}, OriginUrl("/big", "127.0.0.1")},
      {"HTTP proxy, CONNECT", {"-x", proxy_url, "--proxytunnel"}, OriginUrl("/big", "127.0.0.1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fetched f = Curl(c.proxy, c.url, tmp_.Path("download"));
    EXPECT_EQ(f.exit_status, 0) << f.err;
    EXPECT_EQ(f.size, kBigSize);
    EXPECT_EQ(f.sha256, origin_->big_sha256());
  }

  // The probe's host is out of reach from here: the check says so and the tunnel stays up.
  EXPECT_TRUE(up.WaitUntil([&] { return up.Err().find("tunnel check: ") != std::string::npos; },
                           seconds(30)))
      << up.Err();
  EXPECT_NE(up.Err().find(kNoTraffic), std::string::npos) << up.Err();
  EXPECT_EQ(Fetch(OriginUrl("/", "127.0.0.1")).body, HttpOrigin::kPage);

  const ProcessOutcome o = StopUp({kPassword});
  EXPECT_EQ(o.out, Summary(cp, ports) + SocksLine() + "\nstopping...\n");
  EXPECT_FALSE(Accepts(socks_port_)) << "the proxy port is still open after the program ended";
}

TEST_F(UpTest, ConfiguredNodeCarriesTrafficWhenTheFirstNodeIsDead) {
  const std::vector<std::uint16_t> ports = {FreePort(), StartNode()};
  ControlPlane& cp = StartTrojanControlPlane(ports);
  ASSERT_TRUE(StartUp(Env(cp, {"VELN_FINAL_TAG=node-1"})));
  UpRun& up = *up_;

  const Fetched f = Fetch(OriginUrl("/big", "127.0.0.1"));
  EXPECT_EQ(f.exit_status, 0) << f.err;
  EXPECT_EQ(f.sha256, origin_->big_sha256());

  ProcessOutcome o = up.Stop(SIGTERM, seconds(15));
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with(SocksLine() + "\nstopping...\n")) << o.out;
}

TEST_F(UpTest, AutomaticChoiceMovesOffADeadFirstNode) {
  const std::vector<std::uint16_t> ports = {FreePort(), StartNode()};
  ControlPlane& cp = StartTrojanControlPlane(ports);
  ASSERT_TRUE(StartUp(Env(cp)));
  UpRun& up = *up_;

  // The first connection goes to node-0, whose dial fails. The probe's public host is out of
  // reach from here, so no member ever gets a measurement: it is the group's reaction to
  // node-0's failed dial that has to carry that same connection through node-1, which works. A
  // dead first node must not cost even the first transfer.
  const Fetched first = Fetch(OriginUrl("/big", "127.0.0.1"));
  EXPECT_EQ(first.exit_status, 0) << first.err << "\nup's stderr: " << up.Err();
  EXPECT_EQ(first.size, kBigSize);
  EXPECT_EQ(first.sha256, origin_->big_sha256());
  EXPECT_EQ(Fetch(OriginUrl("/", "127.0.0.1"), {}, "download", 10).body, HttpOrigin::kPage);

  StopUp({kPassword});
}

TEST_F(UpTest, ProxyPortInUseFailsAfterTheSummary) {
  const std::vector<std::uint16_t> ports = {FreePort()};
  ControlPlane& cp = StartTrojanControlPlane(ports);
  // Someone else listens on the proxy port.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(socks_port_);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  auto o = testing_support::RunProcess({kClientBinary, "up"}, Env(cp), seconds(60));
  ::close(blocker);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_FALSE(o->timed_out);
  EXPECT_EQ(o->exit_status, 1);
  EXPECT_EQ(o->out, Summary(cp, ports));
  EXPECT_TRUE(o->err.starts_with("error: ")) << o->err;
  EXPECT_EQ(base::Split(o->err, '\n').size(), 2u) << o->err;  // one line
  std::string lower = o->err;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(lower.find("address already in use"), std::string::npos) << o->err;
}

// With VELN_INTERNET on, names of the zones reach the alt-TLS listeners through the engine's
// routing rules; pins and addresses come from the resolver behind the node.
TEST_F(UpTest, VelnInternetServesPinnedNamesAndRefusesWrongKeys) {
  if (const std::string why = VelnSites::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto sites = VelnSites::Start();
  ASSERT_TRUE(sites) << sites.error().message();
  VelnSites& w = **sites;
  const std::string kPage = VelnSites::kPage;
  const std::string pin = w.pin;

  const std::vector<std::uint16_t> ports = {StartNode()};
  ControlPlane& cp = StartTrojanControlPlane(ports);
  ASSERT_TRUE(StartUp(Env(cp, {"VELN_INTERNET=1", "VELN_RESOLVER_ADDR=" + w.dns->Addr()})));
  UpRun& up = *up_;
  ASSERT_TRUE(up.WaitUntil(
      [&] { return up.Out().find("veln internet: on (bridge 127.0.0.1:") != std::string::npos; },
      seconds(60)))
      << up.Out() << up.Err();
  EXPECT_NE(up.Out().find("veln: trusted mode: not set up — "), std::string::npos) << up.Out();

  const std::string headers = tmp_.Path("headers");
  const std::vector<std::string> http = {"-D", headers};
  Fetched f = Fetch("http://shop.veln/", http);
  EXPECT_EQ(f.exit_status, 0) << f.err;
  EXPECT_EQ(f.body, kPage);
  std::string head = ReadText(headers);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  std::transform(head.begin(), head.end(), head.begin(), ::tolower);
  EXPECT_EQ(head.find("strict-transport-security"), std::string::npos) << head;

  // Passthrough: curl sees the origin's own key.
  const std::vector<std::uint8_t> digest = *platform::crypto::HexDecode(pin);
  const std::vector<std::string> https = {"-k", "--pinnedpubkey",
                                          "sha256//" + crypto::Base64Encode(digest)};
  f = Fetch("https://shop.veln/", https);
  EXPECT_EQ(f.exit_status, 0) << f.err;
  EXPECT_EQ(f.body, kPage);

  // The impostor is never reached: no TLS at all on https, a diagnosis page on http.
  f = Fetch("https://fake.veln/", https);
  EXPECT_NE(f.exit_status, 0);
  EXPECT_EQ(f.body, "");
  f = Fetch("http://fake.veln/", http);
  EXPECT_TRUE(ReadText(headers).starts_with("HTTP/1.1 502")) << ReadText(headers);
  EXPECT_NE(f.body.find("<h1>This is not the site it claims to be</h1>"), std::string::npos)
      << f.body;
  EXPECT_EQ(f.body.find("impostor"), std::string::npos);
  EXPECT_TRUE(w.impostor->Requests().empty());

  EXPECT_TRUE(up.WaitUntil(
      [&] {
        return up.Err().find(
                   "veln: fake.veln refused: the site presented a key that does not "
                   "match the one published on-chain") != std::string::npos;
      },
      seconds(10)))
      << up.Err();
  EXPECT_NE(up.Out().find("veln: shop.veln verified against the chain — key " + pin +
                          " (what a certificate warning, if you get one, should show)\n"),
            std::string::npos)
      << up.Out();
  StopUp({kPassword});
}

// With a chain reader configured, pins come from the registry contract (two providers that must
// agree, asked through the tunnel) and only addresses from the resolver: chain.veln publishes no
// key in DNS at all.
TEST_F(UpTest, VelnInternetReadsPinsFromTheChainThroughTheTunnel) {
  if (const std::string why = VelnSites::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!EvmChain::Available()) GTEST_SKIP() << "ganache and solc are not installed";
  auto sites = VelnSites::Start("chain IN A 127.0.0.2\n");
  ASSERT_TRUE(sites) << sites.error().message();
  VelnSites& w = **sites;
  auto code = EvmChain::Registry();
  ASSERT_TRUE(code) << code.error().message();
  auto chains = EvmChain::StartMany(2);
  ASSERT_TRUE(chains) << chains.error().message();
  const auto selector = crypto::HexDecode(code->set_selector);
  ASSERT_TRUE(selector && selector->size() == 4);
  std::string registry;
  std::vector<std::string> urls;
  for (auto& chain : *chains) {
    auto address = chain->Deploy(*code);
    ASSERT_TRUE(address) << address.error().message();
    registry = *address;
    urls.push_back(chain->Url());
    for (const char* owner : {"_443._tcp.chain.veln", "_443._tcp.fake.veln"}) {
      const std::vector<std::uint8_t> call = altls::abiEncodeStrings(
          std::span<const std::uint8_t, 4>(selector->data(), 4), owner, "120, 3 1 1 " + w.pin);
      ASSERT_TRUE(chain->Transact(registry, crypto::HexEncode(call)));
    }
  }

  const std::uint16_t node = StartNode();
  ControlPlane& cp = StartTrojanControlPlane({node});
  ASSERT_TRUE(StartUp(Env(cp, {"VELN_INTERNET=1", "VELN_RESOLVER_ADDR=" + w.dns->Addr(),
                               "VELN_CHAIN_RPC_URLS=" + urls[0] + "," + urls[1],
                               "VELN_CHAIN_ZONE_REGISTRY=" + registry})));
  UpRun& up = *up_;
  EXPECT_NE(up.Out().find(
                "veln: reading pins from the chain via 2 RPC endpoints (2 must agree)\n"
                "veln: those providers learn which veln names you look up. The request rides the "
                "tunnel and reaches them from the node, not from you, so nobody in your country "
                "sees it — but the node already carries all your traffic, while a provider did "
                "not. This trades less trust in the node for more disclosure to a company you had "
                "no dealings with.\n"),
            std::string::npos)
      << up.Out();

  const std::vector<std::uint8_t> digest = *crypto::HexDecode(w.pin);
  const std::vector<std::string> https = {"-k", "--pinnedpubkey",
                                          "sha256//" + crypto::Base64Encode(digest)};
  Fetched f = Fetch("https://chain.veln/", https);
  EXPECT_EQ(f.exit_status, 0) << f.err << "\nup's stderr: " << up.Err();
  EXPECT_EQ(f.body, VelnSites::kPage);
  f = Fetch("http://fake.veln/");
  EXPECT_NE(f.body.find("<h1>This is not the site it claims to be</h1>"), std::string::npos)
      << f.body;
  EXPECT_TRUE(w.impostor->Requests().empty());
  EXPECT_NE(up.Out().find("veln: chain.veln verified against the chain — key " + w.pin),
            std::string::npos)
      << up.Out();
  // Both providers were asked from the node's side.
  for (const std::string& url : urls) {
    EXPECT_NE(trojan_nodes_[0]->Log().find(url.substr(url.rfind(':') + 1)), std::string::npos)
        << trojan_nodes_[0]->Log();
  }
  StopUp({kPassword});
}

}  // namespace
}  // namespace integration
