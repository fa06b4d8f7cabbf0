// End to end: the real `veln-client up` with a freshly signed bundle whose only node is an
// "anytls" or an "ss-shadowtls" node, served in process by test servers written from the
// protocol notes (no packaged server speaks these protocols), with curl as the browser.
// The ShadowTLS node relays its handshakes to a TLS site of the test, trusted through the test CA.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "testing/anytls_server.h"
#include "testing/https_server.h"
#include "testing/shadowtls_server.h"
#include "tests/integration/harness.h"
#include "tests/integration/origin.h"
#include "tests/integration/up_run.h"
#include <signal.h>

namespace integration {
namespace {

namespace fs = platform::fs;
using std::chrono::seconds;
using testing_support::ProcessOutcome;

constexpr char kSigningSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kIdentity[] = "id-1";
constexpr char kSecret[] = "s3cret-N0des-never-shown";
constexpr char kPassword[] = "node-Pass-never-shown";
constexpr char kSsMethod[] = "2022-blake3-aes-256-gcm";
constexpr char kSsKey[] = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
// One big download per transport, checked by SHA-256; the rest are small.
constexpr std::size_t kBigSize = 32 << 20;

enum class Kind { kAnyTls, kSsShadowTls };

class UpNodesTest : public ::testing::TestWithParam<Kind> {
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
    auto tmp = fs::TempDir::Create("veln-it-");
    ASSERT_TRUE(tmp);
    tmp_ = std::move(*tmp);
    socks_port_ = FreePort();
    ASSERT_NE(socks_port_, 0);
    const testing_support::CertKeyPem leaf{ReadText(tls_->cert_file), ReadText(tls_->key_file)};
    if (GetParam() == Kind::kAnyTls) {
      auto node = testing_support::AnyTlsTestServer::Start({leaf, kPassword, ""});
      ASSERT_TRUE(node) << node.error().message();
      anytls_ = std::move(*node);
      node_port_ = anytls_->port();
    } else {
      auto site = testing_support::HttpsServer::Start(leaf, [](const testing_support::Incoming&) {
        return testing_support::Reply{.body = "cover site"};
      });
      ASSERT_TRUE(site) << site.error().message();
      cover_site_ = std::move(*site);
      testing_support::ShadowTlsServerOptions o;
      o.password = kPassword;
      o.handshake_port = cover_site_->port();
      o.inner = {kSsMethod, kSsKey};
      auto node = testing_support::ShadowTlsTestServer::Start(o);
      ASSERT_TRUE(node) << node.error().message();
      shadowtls_ = std::move(*node);
      node_port_ = shadowtls_->port();
    }
  }

  void TearDown() override {
    up_.reset();
    if (control_plane_) {
      ProcessOutcome o = control_plane_->Stop(seconds(10));
      EXPECT_EQ(o.exit_status, 0) << "control plane did not stop cleanly: " << o.err;
    }
    StopNode();
    if (cover_site_) cover_site_->Stop();
  }

  void StopNode() {
    if (anytls_) anytls_->Stop();
    if (shadowtls_) shadowtls_->Stop();
  }

  // The node entry of the bundle, with `password` for the node's own password.
  std::string NodeEntry(const std::string& password) const {
    const std::string common = R"({"id": "n0", "addr": "127.0.0.1", "port": )" +
                               std::to_string(node_port_) +
                               R"(, "sni": "localhost", "fingerprint": "chrome", )";
    if (GetParam() == Kind::kAnyTls) {
      std::string pem = ReadText(tls_->ca_file);
      std::string escaped;
      for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
      return common + R"("transport": "anytls", "password": ")" + password +
             R"(", "tls_cert": ")" + escaped + R"("})";
    }
    return common + R"("transport": "ss-shadowtls", "ss_method": ")" + kSsMethod +
           R"(", "ss_password": ")" + kSsKey + R"(", "stls_password": ")" + password + R"("})";
  }

  // A control plane serving one bundle with the node, then `up` against it; waits (bounded) for
  // its SOCKS5 line.
  bool StartTunnel(const std::string& password) {
    const std::string script =
        std::string(R"({"keys": {"signing": ")") + kSigningSeed + R"("}, "identity": {"id": ")" +
        kIdentity + R"(", "secret": ")" + kSecret +
        R"("}, "steps": [{"answer": "bundle", "key": "signing", "iat_from_now": -60,
             "bundle": {"v": 1, "exp": 4102444800, "identity_id": ")" +
        kIdentity + R"(", "nodes": [)" + NodeEntry(password) + "]}}]}";
    auto cp = ControlPlane::Start(*tls_, script);
    if (!cp) {
      ADD_FAILURE() << "cannot start a control plane: " << cp.error().message();
      return false;
    }
    control_plane_ = std::make_unique<ControlPlane>(std::move(*cp));
    std::vector<std::string> env = {
        "VELN_CONTROL_URL=" + control_plane_->url(),
        std::string("VELN_IDENTITY_ID=") + kIdentity,
        std::string("VELN_IDENTITY_SECRET=") + kSecret,
        "VELN_SIGNING_PUBKEY=" + SigningPublicKey(kSigningSeed),
        "VELN_STATE_DIR=" + tmp_.Path("state"),
        "VELN_HTTP_TIMEOUT=10",
        "VELN_SOCKS_PORT=" + std::to_string(socks_port_),
        "SSL_CERT_FILE=" + tls_->ca_file,
        "HOME=" + tmp_.path(),
    };
    for (std::string& e : SanitizerEnv()) env.push_back(std::move(e));
    auto run = UpRun::Start(env);
    if (!run) {
      ADD_FAILURE() << "cannot start veln-client: " << run.error().message();
      return false;
    }
    up_ = std::move(*run);
    const std::string line = "SOCKS5: 127.0.0.1:" + std::to_string(socks_port_);
    if (up_->WaitUntil([&] { return up_->Out().find(line) != std::string::npos; }, seconds(60))) {
      return true;
    }
    ADD_FAILURE() << "no SOCKS5 line; stdout: " << up_->Out() << "\nstderr: " << up_->Err();
    return false;
  }

  Fetched Fetch(const std::string& path, const std::string& file = "download",
                std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port_)});
    return Curl(args, "http://localhost:" + std::to_string(origin_->port()) + path,
                tmp_.Path(file));
  }

  std::string NodeState() const {
    const std::string last = anytls_ ? anytls_->LastError() : shadowtls_->LastError();
    return "node's last error: " + last + "\nup's stderr: " + (up_ ? up_->Err() : "");
  }

  void StopUp() {
    ProcessOutcome o = up_->Stop(SIGINT, seconds(15));
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_status, 0) << o.err;
    EXPECT_EQ(o.err.find(kSecret), std::string::npos);
    EXPECT_EQ(o.err.find(kPassword), std::string::npos);
  }

  static TlsFiles* tls_;
  static HttpOrigin* origin_;
  fs::TempDir tmp_;
  std::uint16_t socks_port_ = 0;
  std::uint16_t node_port_ = 0;
  std::unique_ptr<testing_support::AnyTlsTestServer> anytls_;
  std::unique_ptr<testing_support::HttpsServer> cover_site_;
  std::unique_ptr<testing_support::ShadowTlsTestServer> shadowtls_;
  std::unique_ptr<ControlPlane> control_plane_;
  std::unique_ptr<UpRun> up_;
};

TlsFiles* UpNodesTest::tls_ = nullptr;
HttpOrigin* UpNodesTest::origin_ = nullptr;

TEST_P(UpNodesTest, CarriesABigDownloadAndManySmallRequests) {
  ASSERT_TRUE(StartTunnel(kPassword));
  const Fetched big = Fetch("/big");
  EXPECT_EQ(big.exit_status, 0) << big.err << "\n" << NodeState();
  EXPECT_EQ(big.size, kBigSize);
  EXPECT_EQ(big.sha256, origin_->big_sha256());
  for (int i = 0; i < 20; ++i) {
    const Fetched small = Fetch("/", "small");
    ASSERT_EQ(small.exit_status, 0) << "request " << i << ": " << small.err << "\n" << NodeState();
  }
  StopUp();
}

// The node goes away in the middle of a download: that download fails, the client keeps
// running and stops cleanly.
TEST_P(UpNodesTest, NodeClosingMidStreamEndsOnlyItsConnections) {
  ASSERT_TRUE(StartTunnel(kPassword));
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    StopNode();
  });
  // Slowed down so that the node stops while the download runs.
  const Fetched big = Fetch("/big", "download", {"--limit-rate", "8M"});
  stopper.join();
  EXPECT_FALSE(big.exit_status == 0 && big.size == kBigSize) << "the download outlived its node";
  const Fetched after = Fetch("/");
  EXPECT_NE(after.exit_status, 0);
  StopUp();
}

TEST_P(UpNodesTest, WrongPasswordFailsNamingTheTransport) {
  ASSERT_TRUE(StartTunnel("not-the-password"));
  const Fetched f = Fetch("/");
  EXPECT_NE(f.exit_status, 0);
  EXPECT_EQ(f.size, 0u) << f.body;
  const std::string named = GetParam() == Kind::kAnyTls ? "anytls: " : "shadowtls: ";
  EXPECT_TRUE(up_->WaitUntil([&] { return up_->Err().find(named) != std::string::npos; },
                             seconds(10)))
      << up_->Err();
  StopUp();
}

INSTANTIATE_TEST_SUITE_P(Transports, UpNodesTest,
                         ::testing::Values(Kind::kAnyTls, Kind::kSsShadowTls),
                         [](const ::testing::TestParamInfo<Kind>& param_info) {
                           return param_info.param == Kind::kAnyTls ? std::string("AnyTls")
                                                              : std::string("SsShadowTls");
                         });

}  // namespace
}  // namespace integration
