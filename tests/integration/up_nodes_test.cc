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

#include "testing/anytls_server.h"
#include "testing/https_server.h"
#include "testing/shadowtls_server.h"
#include "tests/integration/up_fixture.h"

namespace integration {
namespace {

using std::chrono::seconds;

constexpr char kPassword[] = "node-Pass-never-shown";
constexpr char kSsMethod[] = "2022-blake3-aes-256-gcm";
constexpr char kSsKey[] = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
// One big download per transport, checked by SHA-256; the rest are small.
constexpr std::size_t kBigSize = 32 << 20;

enum class Kind { kAnyTls, kSsShadowTls };

class UpNodesTest : public UpFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  static void SetUpTestSuite() { StartSuite(kBigSize); }

  void SetUp() override {
    UpFixture::SetUp();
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
    UpFixture::TearDown();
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
      return common + R"("transport": "anytls", "password": ")" + password + R"(", "tls_cert": )" +
             RootJson() + "}";
    }
    return common + R"("transport": "ss-shadowtls", "ss_method": ")" + kSsMethod +
           R"(", "ss_password": ")" + kSsKey + R"(", "stls_password": ")" + password + R"("})";
  }

  Fetched FetchPath(const std::string& path, const std::string& file = "download",
                    const std::vector<std::string>& args = {}) {
    return Fetch(OriginUrl(path), args, file);
  }

  std::string NodeState() const {
    const std::string last = anytls_ ? anytls_->LastError() : shadowtls_->LastError();
    return "node's last error: " + last + "\nup's stderr: " + (up_ ? up_->Err() : "");
  }

  void StopUp() { UpFixture::StopUp({kPassword}); }

  std::uint16_t node_port_ = 0;
  std::unique_ptr<testing_support::AnyTlsTestServer> anytls_;
  std::unique_ptr<testing_support::HttpsServer> cover_site_;
  std::unique_ptr<testing_support::ShadowTlsTestServer> shadowtls_;
};

TEST_P(UpNodesTest, CarriesABigDownloadAndManySmallRequests) {
  ASSERT_TRUE(StartTunnel({NodeEntry(kPassword)}));
  const Fetched big = FetchPath("/big");
  EXPECT_EQ(big.exit_status, 0) << big.err << "\n" << NodeState();
  EXPECT_EQ(big.size, kBigSize);
  EXPECT_EQ(big.sha256, origin_->big_sha256());
  for (int i = 0; i < 20; ++i) {
    const Fetched small = FetchPath("/", "small");
    ASSERT_EQ(small.exit_status, 0) << "request " << i << ": " << small.err << "\n" << NodeState();
  }
  StopUp();
}

// The node goes away in the middle of a download: that download fails, the client keeps
// running and stops cleanly.
TEST_P(UpNodesTest, NodeClosingMidStreamEndsOnlyItsConnections) {
  ASSERT_TRUE(StartTunnel({NodeEntry(kPassword)}));
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    StopNode();
  });
  // Slowed down so that the node stops while the download runs.
  const Fetched big = FetchPath("/big", "download", {"--limit-rate", "8M"});
  stopper.join();
  EXPECT_FALSE(big.exit_status == 0 && big.size == kBigSize) << "the download outlived its node";
  const Fetched after = FetchPath("/");
  EXPECT_NE(after.exit_status, 0);
  StopUp();
}

TEST_P(UpNodesTest, WrongPasswordFailsNamingTheTransport) {
  ASSERT_TRUE(StartTunnel({NodeEntry("not-the-password")}));
  const Fetched f = FetchPath("/");
  EXPECT_NE(f.exit_status, 0);
  EXPECT_EQ(f.size, 0u) << f.body;
  const std::string named = GetParam() == Kind::kAnyTls ? "anytls: " : "shadowtls: ";
  EXPECT_TRUE(
      up_->WaitUntil([&] { return up_->Err().find(named) != std::string::npos; }, seconds(10)))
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
