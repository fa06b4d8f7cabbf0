// UDP through the engine end to end: a SOCKS5 client associates with the engine's mixed inbound
// and exchanges datagrams with UDP echo origins on loopback, through each outbound that carries
// UDP against an independent server (the system's trojan, v2ray as a VLESS server, ss-server),
// and asks a real DNS server (knotd) over UDP through a node.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/testing/udp_echo_server.h"
#include "engine/engine.h"
#include "engine/inbound/mixed/testing/socks5_udp_client.h"
#include "platform/json/json.h"
#include "testing/knot_server.h"
#include "testing/ss_server.h"
#include "testing/test_ca.h"
#include "testing/trojan_server.h"
#include "testing/v2ray_server.h"

namespace integration {
namespace {

namespace json = platform::json;
using engine::Destination;
using engine::inbound::testing::Socks5UdpClient;

constexpr char kUserId[] = "6a1d0c2e-93b4-4f8e-b0a7-51c2d9e3f468";
constexpr char kPassword[] = "udp-pass";

// A document with the mixed inbound on a free loopback port and `outbound` (tag "node") as the
// only outbound.
std::string Document(const std::string& outbound) {
  return R"({"log": {"level": "warn"},
    "inbounds": [{"type": "mixed", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 0}],
    "outbounds": [)" +
         outbound + "]}";
}

std::string Tls(const testing_support::TestCa& ca) {
  return R"("tls": {"enabled": true, "server_name": "localhost", "certificate": [)" +
         json::Write(json::Value::String(ca.cert_pem())) +
         R"(], "utls": {"enabled": true, "fingerprint": "chrome"}})";
}

// A running node of one protocol, and the outbound object that reaches it. Empty `outbound`
// with a reason when the server is not installed.
struct Node {
  std::string skip;
  std::string outbound;
  std::function<std::string()> log = [] { return std::string(); };
  std::shared_ptr<void> server;  // keeps the server running
};

Node Skip(std::string why) {
  Node node;
  node.skip = std::move(why);
  return node;
}

Node StartNode(const std::string& kind, const testing_support::TestCa& ca) {
  Node node;
  if (kind == "direct") {
    node.outbound = R"({"type": "direct", "tag": "node"})";
  } else if (kind == "trojan") {
    if (!testing_support::TrojanServer::Available()) return Skip("trojan is not installed");
    auto leaf = ca.Issue();
    if (!leaf) return Skip(leaf.error().message());
    auto server = testing_support::TrojanServer::Start({.cert = *leaf, .passwords = {kPassword}});
    if (!server) return {};
    node.outbound = R"({"type": "trojan", "tag": "node", "server": "127.0.0.1", "server_port": )" +
                    std::to_string((*server)->port()) + R"(, "password": ")" + kPassword +
                    R"(", )" + Tls(ca) + "}";
    std::shared_ptr<testing_support::TrojanServer> s = std::move(*server);
    node.log = [s] { return s->Log(); };
    node.server = s;
  } else if (kind == "vless") {
    if (!testing_support::V2rayVlessServer::Available()) return Skip("v2ray is not installed");
    auto leaf = ca.Issue();
    if (!leaf) return Skip(leaf.error().message());
    auto server = testing_support::V2rayVlessServer::Start({.cert = *leaf, .user_ids = {kUserId}});
    if (!server) return {};
    node.outbound = R"({"type": "vless", "tag": "node", "server": "127.0.0.1", "server_port": )" +
                    std::to_string((*server)->port()) + R"(, "uuid": ")" + kUserId +
                    R"(", "flow": "", )" + Tls(ca) + "}";
    std::shared_ptr<testing_support::V2rayVlessServer> s = std::move(*server);
    node.log = [s] { return s->Log(); };
    node.server = s;
  } else if (kind == "shadowsocks") {
    if (!testing_support::SsServer::Available()) return Skip("ss-server is not installed");
    auto server = testing_support::SsServer::Start("aes-256-gcm", kPassword);
    if (!server) return {};
    node.outbound =
        R"({"type": "shadowsocks", "tag": "node", "server": "127.0.0.1", "server_port": )" +
        std::to_string((*server)->port()) + R"(, "method": "aes-256-gcm", "password": ")" +
        kPassword + R"("})";
    std::shared_ptr<testing_support::SsServer> s = std::move(*server);
    node.log = [s] { return s->Log(); };
    node.server = s;
  }
  return node;
}

// The engine running `document`; stopped with the object.
class RunningEngine {
 public:
  explicit RunningEngine(const std::string& document) {
    auto options = engine::Parse(context_, document);
    EXPECT_TRUE(options) << options.error().message();
    if (!options) return;
    auto instance = engine::Instance::Create(context_, *options);
    EXPECT_TRUE(instance) << instance.error().message();
    if (!instance) return;
    auto started = (*instance)->Start();
    EXPECT_TRUE(started) << started.error().message();
    if (started) instance_ = std::move(*instance);
  }
  ~RunningEngine() {
    if (instance_) (void)instance_->Close();
  }
  bool ok() const { return instance_ != nullptr; }
  boost::asio::ip::tcp::endpoint socks() const { return *instance_->MixedEndpoint(); }

 private:
  engine::Context context_ = engine::NewContext();
  std::unique_ptr<engine::Instance> instance_;
};

class UdpThroughEngineTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UdpThroughEngineTest, EchoesThroughSocks5UdpAssociate) {
  auto ca = testing_support::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().message();
  Node node = StartNode(GetParam(), *ca);
  if (!node.skip.empty()) GTEST_SKIP() << node.skip;
  ASSERT_FALSE(node.outbound.empty()) << "the server did not start";
  engine::testing::UdpEchoServer echo;
  RunningEngine engine(Document(node.outbound));
  ASSERT_TRUE(engine.ok());
  auto client = Socks5UdpClient::Associate(engine.socks());
  ASSERT_TRUE(client) << client.error().message();

  const Destination by_ip =
      Destination::Address(boost::asio::ip::make_address("127.0.0.1"), echo.port());
  const Destination by_name = Destination::Name("localhost", echo.port());
  for (const auto& [to, payload] :
       {std::pair{by_ip, std::string("ping over udp")}, std::pair{by_ip, std::string(1200, 'u')},
        std::pair{by_name, std::string("named")}}) {
    SCOPED_TRACE(to.ToString());
    auto answer = (*client)->Exchange(to, payload, std::chrono::seconds(10));
    ASSERT_TRUE(answer) << "no answer\nserver's log: " << node.log();
    EXPECT_EQ(answer->payload, payload);
    // Answers to a name come from the address the node reached.
    EXPECT_EQ(answer->from.port, echo.port());
  }
}

INSTANTIATE_TEST_SUITE_P(Outbounds, UdpThroughEngineTest,
                         ::testing::Values("direct", "trojan", "vless", "shadowsocks"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// A DNS query over UDP through a Trojan node to knotd on loopback, answered from its zone.
TEST(UdpThroughEngineDnsTest, QueryThroughANode) {
  if (!testing_support::KnotServer::Available()) GTEST_SKIP() << "knotd is not installed";
  auto ca = testing_support::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().message();
  Node node = StartNode("trojan", *ca);
  if (!node.skip.empty()) GTEST_SKIP() << node.skip;
  ASSERT_FALSE(node.outbound.empty());
  const std::string zone =
      "$ORIGIN veln.\n$TTL 300\n"
      "@ IN SOA ns.veln. admin.veln. 1 3600 600 86400 60\n"
      "@ IN NS ns.veln.\n"
      "ns IN A 127.0.0.1\n"
      "shop IN A 127.0.0.2\n";
  auto dns = testing_support::KnotServer::Start({{"veln", zone}});
  ASSERT_TRUE(dns) << dns.error().message();
  RunningEngine engine(Document(node.outbound));
  ASSERT_TRUE(engine.ok());
  auto client = Socks5UdpClient::Associate(engine.socks());
  ASSERT_TRUE(client) << client.error().message();

  // ID 0x5a5a, recursion not desired, one question: shop.veln A IN.
  const std::string query = std::string("\x5a\x5a\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                            std::string("\x04shop\x04veln\x00\x00\x01\x00\x01", 15);
  auto answer = (*client)->Exchange(
      Destination::Address(boost::asio::ip::make_address("127.0.0.1"), (*dns)->port()), query,
      std::chrono::seconds(10));
  ASSERT_TRUE(answer) << "no answer\nknotd's log: " << (*dns)->Log();
  const std::string& a = answer->payload;
  ASSERT_GE(a.size(), 12u);
  EXPECT_EQ(a.substr(0, 2), "\x5a\x5a");
  EXPECT_EQ(static_cast<unsigned char>(a[3]) & 0x0f, 0) << "rcode";
  EXPECT_EQ(a[7], 1) << "one answer";
  // The answer's address is the record's last four bytes.
  EXPECT_EQ(a.substr(a.size() - 4), std::string("\x7f\x00\x00\x02", 4));
}

}  // namespace
}  // namespace integration
