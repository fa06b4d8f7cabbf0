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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/socks5/socks5.h"
#include "altls/bridge/stream.h"
#include "altls/front/front.h"
#include "testing/https_server.h"
#include "testing/knot_server.h"
#include "testing/process.h"
#include "testing/spki_digest.h"
#include "testing/test_ca.h"
#include "testing/trojan_server.h"
#include "tests/integration/harness.h"
#include "tests/integration/origin.h"
#include "tests/integration/up_run.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace integration {
namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
namespace json = platform::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ProcessOutcome;

constexpr char kSigningSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kIdentity[] = "id-1";
constexpr char kSecret[] = "s3cret-Up7-never-shown";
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

class UpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tls = TlsFiles::Create();
    ASSERT_TRUE(tls) << tls.error().message();
    tls_ = new TlsFiles(std::move(*tls));
    auto origin = HttpOrigin::Start(kBigSize);
    ASSERT_TRUE(origin) << origin.error().message();
    origin_ = origin->release();
  }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
    delete tls_;
    tls_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(tls_, nullptr);
    ASSERT_NE(origin_, nullptr);
    if (!testing_support::TrojanServer::Available()) {
      GTEST_SKIP() << testing_support::kTrojanServerPath << " is not installed";
    }
    auto tmp = fs::TempDir::Create("veln-it-");
    ASSERT_TRUE(tmp);
    tmp_ = std::move(*tmp);
    socks_port_ = FreePort();
    ASSERT_NE(socks_port_, 0);
  }

  void TearDown() override {
    up_.reset();  // kills a run a failed assertion left behind
    for (auto& cp : control_planes_) {
      ProcessOutcome o = cp->Stop(seconds(10));
      EXPECT_EQ(o.exit_status, 0) << "control plane did not stop cleanly: " << o.err;
    }
    for (auto& node : nodes_) node->Stop();
  }

  // A Trojan server with the test leaf (for 127.0.0.1 and localhost) and the node password;
  // connections it does not recognise go to the origin. Returns its port.
  std::uint16_t StartNode() {
    testing_support::TrojanServerOptions options{
        .cert = {.cert_pem = ReadText(tls_->cert_file), .key_pem = ReadText(tls_->key_file)},
        .passwords = {kPassword},
        .fallback_port = origin_->port(),
    };
    auto node = testing_support::TrojanServer::Start(options);
    if (!node) {
      std::fprintf(stderr, "cannot start a trojan server: %s\n", node.error().message().c_str());
      std::abort();
    }
    nodes_.push_back(std::move(*node));
    return nodes_.back()->port();
  }

  // A control plane that serves one bundle, signed now, naming Trojan nodes on these ports of
  // 127.0.0.1 as n0, n1, ... The test CA's root is each node's pinned certificate.
  ControlPlane& StartControlPlane(const std::vector<std::uint16_t>& node_ports) {
    std::string nodes;
    for (std::size_t i = 0; i < node_ports.size(); ++i) {
      nodes += std::string(i ? ", " : "") + R"({"id": "n)" + std::to_string(i) +
               R"(", "transport": "trojan", "addr": "127.0.0.1", "port": )" +
               std::to_string(node_ports[i]) + R"(, "sni": "localhost", "password": ")" +
               kPassword + R"(", "tls_cert": )" +
               json::Write(json::Value::String(ReadText(tls_->ca_file))) + "}";
    }
    const std::string script =
        std::string(R"({"keys": {"signing": ")") + kSigningSeed + R"("}, "identity": {"id": ")" +
        kIdentity + R"(", "secret": ")" + kSecret +
        R"("}, "steps": [{"answer": "bundle", "key": "signing", "iat_from_now": -60,
             "bundle": {"v": 1, "exp": 4102444800, "identity_id": ")" +
        kIdentity + R"(", "nodes": [)" + nodes + "]}}]}";
    auto cp = ControlPlane::Start(*tls_, script);
    if (!cp) {
      std::fprintf(stderr, "cannot start a control plane: %s\n", cp.error().message().c_str());
      std::abort();
    }
    control_planes_.push_back(std::make_unique<ControlPlane>(std::move(*cp)));
    return *control_planes_.back();
  }

  // What `up` prints before its SOCKS5 line for StartControlPlane(node_ports).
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

  std::string SocksLine() const {
    return "SOCKS5: 127.0.0.1:" + std::to_string(socks_port_) + "   (Ctrl-C to stop)\n";
  }

  // The whole environment of `up`: the required settings, this test's state directory and
  // proxy port, and the test CA as the only trusted root.
  std::vector<std::string> Env(const ControlPlane& cp,
                               const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {
        "VELN_CONTROL_URL=" + cp.url(),
        std::string("VELN_IDENTITY_ID=") + kIdentity,
        std::string("VELN_IDENTITY_SECRET=") + kSecret,
        "VELN_SIGNING_PUBKEY=" + SigningPublicKey(kSigningSeed),
        "VELN_STATE_DIR=" + tmp_.Path("state"),
        "VELN_HTTP_TIMEOUT=10",
        "VELN_SOCKS_PORT=" + std::to_string(socks_port_),
        "SSL_CERT_FILE=" + tls_->ca_file,
        "HOME=" + tmp_.path(),
    };
    env.insert(env.end(), extra.begin(), extra.end());
    for (std::string& e : SanitizerEnv()) env.push_back(std::move(e));
    return env;
  }

  // Starts `up` and waits (bounded) for its SOCKS5 line; false, with the reason reported, when
  // it did not come.
  bool StartUp(const std::vector<std::string>& env) {
    auto run = UpRun::Start(env);
    if (!run) {
      ADD_FAILURE() << "cannot start veln-client: " << run.error().message();
      return false;
    }
    up_ = std::move(*run);
    const std::string line = SocksLine();
    if (up_->WaitUntil([&] { return up_->Out().find(line) != std::string::npos; }, seconds(60))) {
      return true;
    }
    ADD_FAILURE() << "no SOCKS5 line; stdout: " << up_->Out() << "\nstderr: " << up_->Err();
    return false;
  }

  // Fetches `url` with curl through the proxy arguments given.
  Fetched Curl(const std::vector<std::string>& proxy, const std::string& url,
               int max_seconds = 120) {
    return integration::Curl(proxy, url, tmp_.Path("download"), max_seconds);
  }

  std::vector<std::string> Socks() const {
    return {"--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port_)};
  }
  std::string OriginUrl(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(origin_->port()) + path;
  }

  static TlsFiles* tls_;
  static HttpOrigin* origin_;
  fs::TempDir tmp_;
  std::uint16_t socks_port_ = 0;
  std::vector<std::unique_ptr<testing_support::TrojanServer>> nodes_;
  std::vector<std::unique_ptr<ControlPlane>> control_planes_;
  std::unique_ptr<UpRun> up_;
};

TlsFiles* UpTest::tls_ = nullptr;
HttpOrigin* UpTest::origin_ = nullptr;

TEST_F(UpTest, CarriesTrafficThroughTheNodeInBothProxyDialectsAndStopsOnInterrupt) {
  const std::vector<std::uint16_t> ports = {StartNode()};
  ControlPlane& cp = StartControlPlane(ports);
  ASSERT_TRUE(StartUp(Env(cp)));
  UpRun& up = *up_;
  EXPECT_EQ(up.Out(), Summary(cp, ports) + SocksLine());

  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(socks_port_);
  const struct {
    const char* what;
    std::vector<std::string> proxy;
    std::string url;
  } cases[] = {
      {"SOCKS5, the origin named", Socks(), OriginUrl("localhost", "/big")},
      {"HTTP proxy, absolute URL", {"-x", proxy_url}, OriginUrl("127.0.0.1", "/big")},
      {"HTTP proxy, CONNECT", {"-x", proxy_url, "--proxytunnel"}, OriginUrl("127.0.0.1", "/big")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fetched f = Curl(c.proxy, c.url);
    EXPECT_EQ(f.exit_status, 0) << f.err;
    EXPECT_EQ(f.size, kBigSize);
    EXPECT_EQ(f.sha256, origin_->big_sha256());
  }

  // The probe's host is out of reach from here: the check says so and the tunnel stays up.
  EXPECT_TRUE(up.WaitUntil([&] { return up.Err().find("tunnel check: ") != std::string::npos; },
                           seconds(30)))
      << up.Err();
  EXPECT_NE(up.Err().find(kNoTraffic), std::string::npos) << up.Err();
  EXPECT_EQ(Curl(Socks(), OriginUrl("127.0.0.1", "/")).body, HttpOrigin::kPage);

  ProcessOutcome o = up.Stop(SIGINT, seconds(15));
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(o.out, Summary(cp, ports) + SocksLine() + "\nstopping...\n");
  EXPECT_EQ(o.out.find(kSecret), std::string::npos);
  EXPECT_EQ(o.err.find(kSecret), std::string::npos);
  EXPECT_EQ(o.err.find(kPassword), std::string::npos);
  EXPECT_FALSE(Accepts(socks_port_)) << "the proxy port is still open after the program ended";
}

TEST_F(UpTest, ConfiguredNodeCarriesTrafficWhenTheFirstNodeIsDead) {
  const std::vector<std::uint16_t> ports = {FreePort(), StartNode()};
  ControlPlane& cp = StartControlPlane(ports);
  ASSERT_TRUE(StartUp(Env(cp, {"VELN_FINAL_TAG=node-1"})));
  UpRun& up = *up_;

  const Fetched f = Curl(Socks(), OriginUrl("127.0.0.1", "/big"));
  EXPECT_EQ(f.exit_status, 0) << f.err;
  EXPECT_EQ(f.sha256, origin_->big_sha256());

  ProcessOutcome o = up.Stop(SIGTERM, seconds(15));
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with(SocksLine() + "\nstopping...\n")) << o.out;
}

TEST_F(UpTest, AutomaticChoiceMovesOffADeadFirstNode) {
  const std::vector<std::uint16_t> ports = {FreePort(), StartNode()};
  ControlPlane& cp = StartControlPlane(ports);
  ASSERT_TRUE(StartUp(Env(cp)));
  UpRun& up = *up_;

  // The first connection goes to node-0, whose dial fails. The probe's public host is out of
  // reach from here, so no member ever gets a measurement: it is the group's reaction to
  // node-0's failed dial that has to carry that same connection through node-1, which works. A
  // dead first node must not cost even the first transfer.
  const Fetched first = Curl(Socks(), OriginUrl("127.0.0.1", "/big"));
  EXPECT_EQ(first.exit_status, 0) << first.err << "\nup's stderr: " << up.Err();
  EXPECT_EQ(first.size, kBigSize);
  EXPECT_EQ(first.sha256, origin_->big_sha256());
  EXPECT_EQ(Curl(Socks(), OriginUrl("127.0.0.1", "/"), 10).body, HttpOrigin::kPage);

  ProcessOutcome o = up.Stop(SIGINT, seconds(15));
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_status, 0) << o.err;
}

TEST_F(UpTest, ProxyPortInUseFailsAfterTheSummary) {
  const std::vector<std::uint16_t> ports = {FreePort()};
  ControlPlane& cp = StartControlPlane(ports);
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

// A TLS origin on port 443 of its own loopback address, where the resolver says the site is:
// a forwarder to an in-process HTTPS server.
class Port443 {
 public:
  static std::unique_ptr<Port443> Start(const std::string& ip, std::uint16_t to) {
    auto ln = altls::Listener::Listen(ip, 443);
    if (!ln) return nullptr;
    auto p = std::unique_ptr<Port443>(new Port443(std::move(*ln)));
    const std::string target = "127.0.0.1:" + std::to_string(to);
    p->accepting_ = std::thread([l = p->ln_.get(), target] {
      for (;;) {
        base::Result<altls::Conn> in = l->Accept();
        if (!in) return;
        std::thread([c = std::move(*in), target]() mutable {
          auto out = platform::socks5::DialTCP(target, std::chrono::steady_clock::now() + seconds(5));
          if (out) altls::pipe(c, *out);
        }).detach();
      }
    });
    return p;
  }
  ~Port443() {
    ln_->Close();
    accepting_.join();
  }

 private:
  explicit Port443(std::unique_ptr<altls::Listener> ln) : ln_(std::move(ln)) {}
  std::unique_ptr<altls::Listener> ln_;
  std::thread accepting_;
};

// With VELN_INTERNET on, names of the zones reach the alt-TLS listeners through the engine's
// routing rules; pins and addresses come from the resolver behind the node.
TEST_F(UpTest, VelnInternetServesPinnedNamesAndRefusesWrongKeys) {
  if (!testing_support::KnotServer::Available()) GTEST_SKIP() << "knotd is not installed";
  auto ca = testing_support::TestCa::Create();
  ASSERT_TRUE(ca);
  auto good = ca->Issue({.dns_names = {"shop.veln"}});
  auto bad = ca->Issue({.dns_names = {"fake.veln"}});
  ASSERT_TRUE(good && bad);
  auto pin = testing_support::SpkiSha256Hex(good->cert_pem);
  ASSERT_TRUE(pin);
  const std::string kPage = "<!doctype html><title>shop</title><p>the pinned shop\n";
  auto shop = testing_support::HttpsServer::Start(*good, [&](const testing_support::Incoming&) {
    return testing_support::Reply{
        200, {{"Content-Type", "text/html"}, {"Strict-Transport-Security", "max-age=600"}}, kPage};
  });
  auto impostor = testing_support::HttpsServer::Start(*bad, [](const testing_support::Incoming&) {
    return testing_support::Reply{200, {}, "impostor page"};
  });
  ASSERT_TRUE(shop && impostor);
  auto shop443 = Port443::Start("127.0.0.2", (*shop)->port());
  auto fake443 = Port443::Start("127.0.0.3", (*impostor)->port());
  if (!shop443 || !fake443) GTEST_SKIP() << "cannot listen on port 443 of 127.0.0.2 and .3";
  const std::string zone =
      "$ORIGIN veln.\n$TTL 300\n"
      "@ IN SOA ns.veln. admin.veln. 1 3600 600 86400 60\n"
      "@ IN NS ns.veln.\n"
      "ns IN A 127.0.0.1\n"
      "shop IN A 127.0.0.2\n"
      "_443._tcp.shop IN TLSA 3 1 1 " + *pin + "\n"
      "fake IN A 127.0.0.3\n"
      "_443._tcp.fake IN TLSA 3 1 1 " + *pin + "\n";
  auto dns = testing_support::KnotServer::Start({{"veln", zone}});
  ASSERT_TRUE(dns) << dns.error().message();

  const std::vector<std::uint16_t> ports = {StartNode()};
  ControlPlane& cp = StartControlPlane(ports);
  ASSERT_TRUE(StartUp(Env(cp, {"VELN_INTERNET=1", "VELN_RESOLVER_ADDR=" + (*dns)->Addr()})));
  UpRun& up = *up_;
  ASSERT_TRUE(up.WaitUntil(
      [&] { return up.Out().find("veln internet: on (bridge 127.0.0.1:") != std::string::npos; },
      seconds(60)))
      << up.Out() << up.Err();
  EXPECT_NE(up.Out().find("veln: trusted mode: not set up — "), std::string::npos) << up.Out();

  const std::string headers = tmp_.Path("headers");
  std::vector<std::string> http = Socks();
  http.insert(http.end(), {"-D", headers});
  Fetched f = Curl(http, "http://shop.veln/");
  EXPECT_EQ(f.exit_status, 0) << f.err;
  EXPECT_EQ(f.body, kPage);
  std::string head = ReadText(headers);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  std::transform(head.begin(), head.end(), head.begin(), ::tolower);
  EXPECT_EQ(head.find("strict-transport-security"), std::string::npos) << head;

  // Passthrough: curl sees the origin's own key.
  const std::vector<std::uint8_t> digest = *platform::crypto::HexDecode(*pin);
  std::vector<std::string> https = Socks();
  https.insert(https.end(), {"-k", "--pinnedpubkey", "sha256//" + crypto::Base64Encode(digest)});
  f = Curl(https, "https://shop.veln/");
  EXPECT_EQ(f.exit_status, 0) << f.err;
  EXPECT_EQ(f.body, kPage);

  // The impostor is never reached: no TLS at all on https, a diagnosis page on http.
  f = Curl(https, "https://fake.veln/");
  EXPECT_NE(f.exit_status, 0);
  EXPECT_EQ(f.body, "");
  f = Curl(http, "http://fake.veln/");
  EXPECT_TRUE(ReadText(headers).starts_with("HTTP/1.1 502")) << ReadText(headers);
  EXPECT_NE(f.body.find("<h1>This is not the site it claims to be</h1>"), std::string::npos)
      << f.body;
  EXPECT_EQ(f.body.find("impostor"), std::string::npos);
  EXPECT_TRUE((*impostor)->Requests().empty());

  EXPECT_TRUE(up.WaitUntil(
      [&] {
        return up.Err().find("veln: fake.veln refused: the site presented a key that does not "
                             "match the one published on-chain") != std::string::npos;
      },
      seconds(10)))
      << up.Err();
  EXPECT_NE(up.Out().find("veln: shop.veln verified against the chain — key " + *pin +
                          " (what a certificate warning, if you get one, should show)\n"),
            std::string::npos)
      << up.Out();
  ProcessOutcome o = up.Stop(SIGINT, seconds(15));
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("\nstopping...\n"));
}

}  // namespace
}  // namespace integration
