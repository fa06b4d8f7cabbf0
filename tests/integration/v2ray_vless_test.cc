// The engine's VLESS outbound against an independent VLESS server: the system's v2ray, run as a
// VLESS-over-TLS server with a certificate from the test CA. The engine runs in process with a
// mixed inbound; curl downloads from a loopback origin through it.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "testing/test_ca.h"
#include "testing/v2ray_server.h"
#include "tests/integration/origin.h"
#include "tests/integration/up_run.h"

namespace integration {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
using testing_support::V2rayVlessServer;

constexpr char kUserId[] = "6a1d0c2e-93b4-4f8e-b0a7-51c2d9e3f468";
constexpr std::size_t kSize = 16 << 20;

// A mixed inbound on a free loopback port and one VLESS outbound to `port` over TLS for
// localhost, trusting only `ca_pem`, with the chrome hello.
std::string Document(std::uint16_t port, const std::string& ca_pem) {
  return R"({"log": {"level": "warn"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0}],
    "outbounds": [{"type": "vless", "tag": "node", "server": "127.0.0.1", "server_port": )" +
         std::to_string(port) + R"(, "uuid": ")" + kUserId + R"(", "flow": "",
      "tls": {"enabled": true, "server_name": "localhost", "certificate": [)" +
         json::Write(json::Value::String(ca_pem)) +
         R"(], "utls": {"enabled": true, "fingerprint": "chrome"}}}]})";
}

TEST(V2rayVlessTest, EngineDownloadsThroughV2ray) {
  if (!V2rayVlessServer::Available()) {
    GTEST_SKIP() << testing_support::kV2rayServerPath << " is not installed";
  }
  auto ca = testing_support::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().message();
  auto leaf = ca->Issue();
  ASSERT_TRUE(leaf) << leaf.error().message();
  auto server = V2rayVlessServer::Start({.cert = *leaf, .user_ids = {kUserId}});
  ASSERT_TRUE(server) << server.error().message();
  auto origin = HttpOrigin::Start(kSize);
  ASSERT_TRUE(origin) << origin.error().message();
  auto tmp = fs::TempDir::Create("veln-it-");
  ASSERT_TRUE(tmp);

  const engine::Context context = engine::NewContext();
  auto options = engine::Parse(context, Document((*server)->port(), ca->cert_pem()));
  ASSERT_TRUE(options) << options.error().message();
  auto instance = engine::Instance::Create(context, *options);
  ASSERT_TRUE(instance) << instance.error().message();
  auto started = (*instance)->Start();
  ASSERT_TRUE(started) << started.error().message();
  const std::string proxy = "127.0.0.1:" + std::to_string((*instance)->MixedEndpoint()->port());

  const std::string url = "http://127.0.0.1:" + std::to_string((*origin)->port()) + "/big";
  const Fetched f = Curl({"--socks5-hostname", proxy}, url, tmp->Path("download"));
  EXPECT_EQ(f.exit_status, 0) << f.err << "\nv2ray's log: " << (*server)->Log();
  EXPECT_EQ(f.size, kSize);
  EXPECT_EQ(f.sha256, (*origin)->big_sha256());
  EXPECT_GE((*origin)->Requests(), 1);
  // The request went through v2ray, which names it in its log.
  const std::string target = "127.0.0.1:" + std::to_string((*origin)->port());
  EXPECT_NE((*server)->Log().find(target), std::string::npos) << (*server)->Log();

  auto closed = (*instance)->Close();
  EXPECT_TRUE(closed) << closed.error().message();
  (*server)->Stop();
}

}  // namespace
}  // namespace integration
