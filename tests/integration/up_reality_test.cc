// End to end: the real `veln-client up` with a freshly signed bundle whose only node is a
// REALITY + VLESS node served in process by the test, with curl as the browser. The node hides
// behind a TLS site of its own (the target), which the client trusts through the test CA, so a
// client that cannot prove itself ends up talking to that site and must carry no traffic.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "testing/https_server.h"
#include "testing/reality_vless_server.h"
#include "testing/recording_tls_server.h"
#include "tests/integration/up_fixture.h"

namespace integration {
namespace {

namespace crypto = platform::crypto;
using std::chrono::seconds;
using testing_support::RealityVlessServer;
using testing_support::RecordingTlsServer;

constexpr char kUserId[] = "0f3c8a52-6d1e-4b7a-9c25-3e8d41f7a6b0";
constexpr char kShortId[] = "a1b2c3d4";
constexpr char kSni[] = "localhost";  // in the node's list, and on the target's certificate
constexpr char kVision[] = "xtls-rprx-vision";
// Big enough that a relay that loses, reorders or truncates data is caught; small enough for a
// sanitizer build on two cores. One such download per flow; the rest are small.
constexpr std::size_t kBigSize = 64 << 20;
constexpr std::size_t kHttpsSize = 4 << 20;

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  unsigned x = 11;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The user id as the 16 bytes a VLESS request carries.
std::string UserIdBytes() {
  std::string hex = kUserId;
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  const crypto::Bytes bytes = crypto::HexDecode(hex).value_or(crypto::Bytes());
  return std::string(bytes.begin(), bytes.end());
}

class UpRealityTest : public UpFixture {
 protected:
  void SetUp() override {
    UpFixture::SetUp();
    // The site the node hides behind, with the test leaf (localhost, 127.0.0.1).
    auto target = RecordingTlsServer::Start(
        {.cert = {.cert_pem = ReadText(tls_->cert_file), .key_pem = ReadText(tls_->key_file)}});
    ASSERT_TRUE(target) << target.error().message();
    target_ = std::move(*target);
    auto node = RealityVlessServer::Start({.server_names = {kSni},
                                           .short_ids = {kShortId},
                                           .user_ids = {kUserId},
                                           .target_port = target_->port()});
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
  }

  void TearDown() override {
    UpFixture::TearDown();
    if (node_) node_->Stop();
    if (target_) target_->Stop();
  }

  // Starts a control plane serving one bundle whose only node is the REALITY node with `pubkey`
  // and `flow`, then `up` against it, and waits (bounded) for its SOCKS5 line.
  bool StartRealityTunnel(const std::string& pubkey, const std::string& flow) {
    const std::string node =
        R"({"id": "n0", "transport": "vless-reality", "addr": "127.0.0.1", "port": )" +
        std::to_string(node_->port()) + R"(, "uuid": ")" + kUserId + R"(", "sni": ")" + kSni +
        R"(", "pubkey": ")" + pubkey + R"(", "short_id": ")" + kShortId + R"(", "flow": ")" + flow +
        R"(", "fingerprint": "chrome"})";
    return StartTunnel({node});
  }

  // What the node saw, for failure messages.
  std::string NodeState() const {
    return "node: authenticated " + std::to_string(node_->authenticated()) + ", forwarded " +
           std::to_string(node_->forwarded()) + ", vless requests " +
           std::to_string(node_->vless_requests()) + ", last error: " + node_->LastError() +
           "\nup's stderr: " + up_->Err();
  }

  void StopUp() { UpFixture::StopUp({kUserId}); }

  std::unique_ptr<RecordingTlsServer> target_;
  std::unique_ptr<RealityVlessServer> node_;
};

TEST_F(UpRealityTest, CarriesADownloadWithoutFlow) {
  ASSERT_TRUE(StartRealityTunnel(node_->public_key(), ""));
  const Fetched f = Fetch(OriginUrl("/big"));
  EXPECT_EQ(f.exit_status, 0) << f.err << "\n" << NodeState();
  EXPECT_EQ(f.size, kBigSize);
  EXPECT_EQ(f.sha256, origin_->big_sha256());
  EXPECT_GE(node_->authenticated(), 1);
  EXPECT_GE(node_->vless_requests(), 1);
  EXPECT_EQ(node_->forwarded(), 0) << NodeState();
  EXPECT_EQ(target_->connections(), 0);
  StopUp();
}

// Plain HTTP inside vision stays in its padding phase and then inside the outer TLS; HTTPS
// (TLS 1.3 end to end) lets both directions go direct on the socket.
TEST_F(UpRealityTest, CarriesPlainAndTlsDownloadsWithVision) {
  ASSERT_TRUE(StartRealityTunnel(node_->public_key(), kVision));
  const Fetched plain = Fetch(OriginUrl("/big"));
  EXPECT_EQ(plain.exit_status, 0) << plain.err << "\n" << NodeState();
  EXPECT_EQ(plain.size, kBigSize);
  EXPECT_EQ(plain.sha256, origin_->big_sha256());
  EXPECT_EQ(node_->direct_uplinks(), 0);

  const std::string body = Pattern(kHttpsSize);
  auto https = testing_support::HttpsServer::Start(
      {.cert_pem = ReadText(tls_->cert_file), .key_pem = ReadText(tls_->key_file)},
      [&body](const testing_support::Incoming&) { return testing_support::Reply{.body = body}; });
  ASSERT_TRUE(https) << https.error().message();
  const Fetched tls = Fetch("https://localhost:" + std::to_string((*https)->port()) + "/file",
                            {"--cacert", tls_->ca_file, "--tlsv1.3"});
  EXPECT_EQ(tls.exit_status, 0) << tls.err << "\n" << NodeState();
  EXPECT_EQ(tls.size, kHttpsSize);
  EXPECT_EQ(tls.sha256, crypto::HexEncode(crypto::Sha256(body)));
  EXPECT_GE(node_->direct_uplinks(), 1) << NodeState();
  EXPECT_EQ(node_->forwarded(), 0) << NodeState();
  (*https)->Stop();
  StopUp();
}

// A bundle with another server's key: the hello does not open, the node hands the connection to
// its target, and the client, seeing the target's real certificate, must not send a single VLESS
// byte. At most it behaves like a browser there.
TEST_F(UpRealityTest, WrongPublicKeyReachesTheTargetAndCarriesNothing) {
  auto other = RealityVlessServer::Start({.user_ids = {kUserId}, .target_port = 1});
  ASSERT_TRUE(other) << other.error().message();
  const std::string wrong_key = (*other)->public_key();
  (*other)->Stop();

  ASSERT_TRUE(StartRealityTunnel(wrong_key, ""));
  const Fetched f = Fetch(OriginUrl("/"));
  EXPECT_NE(f.exit_status, 0);
  EXPECT_EQ(f.size, 0u) << f.body;
  EXPECT_GE(node_->forwarded(), 1) << NodeState();
  EXPECT_EQ(node_->authenticated(), 0);
  EXPECT_EQ(node_->vless_requests(), 0);
  EXPECT_GE(target_->handshakes(), 1) << NodeState();
  // The user is told what went wrong.
  EXPECT_NE(up_->Err().find("server answered with a real certificate"), std::string::npos)
      << up_->Err();
  const std::string id = UserIdBytes();
  ASSERT_EQ(id.size(), 16u);
  for (const std::string& sent : target_->Received()) {
    EXPECT_EQ(sent.find(id), std::string::npos);
    EXPECT_TRUE(sent.empty() || sent.starts_with("GET ") || sent.starts_with("PRI * HTTP/2.0"))
        << sent.substr(0, 200);
  }
  StopUp();
}

}  // namespace
}  // namespace integration
