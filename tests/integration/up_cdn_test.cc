// End to end: the real `veln-client up` with a freshly signed bundle whose only node is a CDN
// node, "vless-ws" against the system's v2ray (VLESS over WebSocket over TLS) or "vless-grpc"
// against a gRPC tunnel server on a general gRPC library; curl is the browser. The bundle carries
// no certificate for these nodes: the client trusts the test CA only through SSL_CERT_FILE, which
// replaces the system's roots for node TLS as it does for the control plane.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/grpc_tunnel_server.h"
#include "testing/v2ray_server.h"
#include "tests/integration/up_fixture.h"

namespace integration {
namespace {

using std::chrono::seconds;
using testing_support::GrpcTunnelServer;
using testing_support::V2rayVlessServer;

constexpr char kUserId[] = "5b0f7e3a-2c9d-4e61-8a47-d3c2b1a09f86";
constexpr char kOtherUserId[] = "00000000-1111-4222-8333-444444444444";
constexpr char kWsPath[] = "/tunnel";
constexpr char kService[] = "veln.Tunnel";
constexpr std::size_t kBigSize = 32 << 20;
constexpr int kSmallRequests = 30;

struct Transport {
  const char* name;  // the bundle's transport
};

class UpCdnTest : public UpFixture, public ::testing::WithParamInterface<Transport> {
 protected:
  static void SetUpTestSuite() { StartSuite(kBigSize); }

  bool grpc() const { return std::string(GetParam().name) == "vless-grpc"; }
  // The gRPC library's TLS server accepts only P-256 key exchange and asks any other hello to
  // retry, which our TLS client does not do; firefox's hello carries a P-256 share up front.
  std::string Fingerprint() const { return grpc() ? "firefox" : "chrome"; }

  void SetUp() override {
    UpFixture::SetUp();
    if (grpc() ? !GrpcTunnelServer::Available() : !V2rayVlessServer::Available()) {
      GTEST_SKIP() << "no server for " << GetParam().name;
    }
    StartNode();
  }

  void StartNode(std::uint16_t port = 0) {
    const testing_support::CertKeyPem cert{.cert_pem = ReadText(tls_->cert_file),
                                           .key_pem = ReadText(tls_->key_file)};
    if (grpc()) {
      auto node = GrpcTunnelServer::Start({.cert = cert,
                                           .service_name = kService,
                                           .vless = true,
                                           .user_ids = {kUserId},
                                           .port = port});
      ASSERT_TRUE(node) << node.error().message();
      grpc_node_ = std::move(*node);
      node_port_ = grpc_node_->port();
    } else {
      auto node = V2rayVlessServer::Start(
          {.cert = cert, .user_ids = {kUserId}, .ws_path = kWsPath, .port = port});
      ASSERT_TRUE(node) << node.error().message();
      ws_node_ = std::move(*node);
      node_port_ = ws_node_->port();
    }
  }
  void StopNode() {
    if (grpc_node_) grpc_node_->Stop();
    if (ws_node_) ws_node_->Stop();
  }
  std::string NodeLog() const { return grpc_node_ ? grpc_node_->Log() : ws_node_->Log(); }

  void TearDown() override {
    UpFixture::TearDown();
    StopNode();
  }

  bool StartNodeTunnel(const std::string& uuid) {
    const std::string node = std::string(R"({"id": "n0", "transport": ")") + GetParam().name +
                             R"(", "addr": "127.0.0.1", "port": )" + std::to_string(node_port_) +
                             R"(, "uuid": ")" + uuid + R"(", "sni": "localhost", "path": ")" +
                             (grpc() ? kService : kWsPath) + R"(", "fingerprint": ")" +
                             Fingerprint() + R"("})";
    return StartTunnel({node});
  }

  std::string State() const { return "node: " + NodeLog() + "\nup's stderr: " + up_->Err(); }

  void StopUp() { UpFixture::StopUp({kUserId}); }

  std::uint16_t node_port_ = 0;
  std::unique_ptr<V2rayVlessServer> ws_node_;
  std::unique_ptr<GrpcTunnelServer> grpc_node_;
};

TEST_P(UpCdnTest, CarriesADownloadAndManySmallRequests) {
  ASSERT_TRUE(StartNodeTunnel(kUserId));
  const Fetched f = Fetch(OriginUrl("/big"));
  EXPECT_EQ(f.exit_status, 0) << f.err << "\n" << State();
  EXPECT_EQ(f.size, kBigSize);
  EXPECT_EQ(f.sha256, origin_->big_sha256());

  // Many small requests at once (over gRPC they share HTTP/2 connections).
  std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "60", "-Z", "--parallel-max", "30"};
  for (const std::string& p : Socks()) argv.push_back(p);
  for (int i = 1; i <= kSmallRequests; ++i) {
    argv.push_back("-o");
    argv.push_back(tmp_.Path("small_" + std::to_string(i)));
    argv.push_back(OriginUrl("/"));
  }
  auto o = testing_support::RunProcess(argv, {}, seconds(90));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->exit_status, 0) << o->err << "\n" << State();
  for (int i = 1; i <= kSmallRequests; ++i) {
    EXPECT_EQ(ReadText(tmp_.Path("small_" + std::to_string(i))), HttpOrigin::kPage) << i;
  }
  StopUp();
}

// The node goes away in the middle of a download: that download fails promptly, the client keeps
// running, and once the node is back new connections work again.
TEST_P(UpCdnTest, NodeThatClosesMidStreamEndsOnlyItsConnections) {
  ASSERT_TRUE(StartNodeTunnel(kUserId));
  Fetched cut;
  std::thread download([&] { cut = Fetch(OriginUrl("/big"), {"--limit-rate", "2M"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto stopped_at = std::chrono::steady_clock::now();
  StopNode();
  download.join();
  EXPECT_NE(cut.exit_status, 0) << State();
  EXPECT_LT(cut.size, kBigSize);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, seconds(30));

  // The same node again on the same port; the client is still up.
  ws_node_.reset();
  grpc_node_.reset();
  StartNode(node_port_);
  const Fetched again = Fetch(OriginUrl("/"));
  EXPECT_EQ(again.exit_status, 0) << again.err << "\n" << State();
  EXPECT_EQ(again.body, HttpOrigin::kPage);
  StopUp();
}

TEST_P(UpCdnTest, WrongUserIdFailsNamingTheTransport) {
  ASSERT_TRUE(StartNodeTunnel(kOtherUserId));
  const Fetched f = Fetch(OriginUrl("/"));
  EXPECT_NE(f.exit_status, 0);
  EXPECT_EQ(f.size, 0u) << f.body;
  const std::string transport = grpc() ? "grpc" : "ws";
  EXPECT_TRUE(up_->WaitUntil(
      [&] { return up_->Err().find("over " + transport) != std::string::npos; }, seconds(10)))
      << up_->Err();
  StopUp();
}

INSTANTIATE_TEST_SUITE_P(Transports, UpCdnTest,
                         ::testing::Values(Transport{"vless-ws"}, Transport{"vless-grpc"}),
                         [](const auto& p) {
                           return std::string(p.param.name) == "vless-ws" ? "Ws" : "Grpc";
                         });

}  // namespace
}  // namespace integration
