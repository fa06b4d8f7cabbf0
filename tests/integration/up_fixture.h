#pragma once
// What the end-to-end tests of `up` share: a throwaway TLS CA and a loopback web origin for the
// suite; for each test a temporary HOME (and state directory below it), a free proxy port, test
// control planes serving freshly signed bundles, the running `veln-client up`, and curl through
// its proxy. And, for the alt-TLS side, two veln sites behind a real authoritative resolver.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "altls/bridge/stream.h"
#include "altls/dial/origin.h"
#include "altls/front/front.h"
#include "base/result.h"
#include "platform/fs/fs.h"
#include "testing/https_server.h"
#include "testing/knot_server.h"
#include "testing/process.h"
#include "testing/test_ca.h"
#include "testing/trojan_server.h"
#include "tests/integration/harness.h"
#include "tests/integration/origin.h"
#include "tests/integration/up_run.h"

namespace integration {

inline constexpr char kSigningSeed[] =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr char kIdentity[] = "id-1";
inline constexpr char kSecret[] = "s3cret-Up7-never-shown";

// The fixture. Suites that need a parameter add ::testing::WithParamInterface<T>; suites whose
// big download is not 64 MiB define their own SetUpTestSuite calling StartSuite.
class UpFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuite(64 << 20); }
  static void TearDownTestSuite();
  // The TLS files and an origin whose /big is `big_size` bytes.
  static void StartSuite(std::size_t big_size);

  void SetUp() override;
  // Kills a run a failed assertion left behind, then stops the control planes (each must exit
  // cleanly) and the Trojan nodes.
  void TearDown() override;

  // A Trojan server (the system's) with the test leaf (for 127.0.0.1 and localhost) and
  // `password`; connections it does not recognise go to the suite's origin. Stopped by TearDown.
  // Returns its port.
  std::uint16_t StartTrojanNode(const std::string& password);
  // The bundle entry of a Trojan node on 127.0.0.1:`port`, with the test CA's root as its pinned
  // certificate.
  static std::string TrojanNodeEntry(const std::string& id, std::uint16_t port,
                                     const std::string& password);
  // A control plane that serves one bundle, signed now, whose "nodes" are these JSON objects.
  ControlPlane& StartControlPlane(const std::vector<std::string>& nodes);
  // The whole environment of `up`: the required settings, this test's state directory and proxy
  // port, the test CA as the only trusted root, then `extra`.
  std::vector<std::string> Env(const ControlPlane& cp,
                               const std::vector<std::string>& extra = {}) const;
  // Starts `up` and waits (bounded) for its SOCKS5 line; false, with the reason reported, when it
  // did not come.
  bool StartUp(const std::vector<std::string>& env);
  // Both of the above with the default environment plus `extra`.
  bool StartTunnel(const std::vector<std::string>& nodes,
                   const std::vector<std::string>& extra = {});
  // Interrupts `up` and checks that it ended cleanly without showing kSecret or any of `hidden`.
  testing_support::ProcessOutcome StopUp(const std::vector<std::string>& hidden = {});

  std::string SocksLine() const;
  std::vector<std::string> Socks() const;
  // curl through the SOCKS5 port (names resolved by the proxy), `args` after the proxy options.
  Fetched Fetch(const std::string& url, const std::vector<std::string>& args = {},
                const std::string& file = "download", int max_seconds = 120);
  // A URL of the suite's origin, named `host`.
  std::string OriginUrl(const std::string& path, const std::string& host = "localhost") const;
  // A node entry's "tls_cert" value: the test CA's root as a JSON string.
  static std::string RootJson();

  static TlsFiles* tls_;
  static HttpOrigin* origin_;
  platform::fs::TempDir tmp_;
  std::uint16_t socks_port_ = 0;
  std::vector<std::unique_ptr<ControlPlane>> control_planes_;
  std::unique_ptr<UpRun> up_;
  std::vector<std::unique_ptr<testing_support::TrojanServer>> trojan_nodes_;
};

// A TLS origin on port 443 of its own loopback address, where a resolver says a site is: a
// forwarder to an in-process server on another port.
class Port443 {
 public:
  static std::unique_ptr<Port443> Start(const std::string& ip, std::uint16_t to);
  ~Port443();

 private:
  explicit Port443(std::unique_ptr<altls::Listener> ln) : ln_(std::move(ln)) {}
  std::unique_ptr<altls::Listener> ln_;
  std::thread accepting_;
};

// Two veln sites and the network's resolver (knotd): shop.veln at 127.0.0.2, whose key is the
// one the resolver publishes for it, and fake.veln at 127.0.0.3, published with that same pin but
// served by an impostor with another key. Both origins listen on port 443 of their address.
struct VelnSites {
  static constexpr char kPage[] = "<!doctype html><title>shop</title><p>the pinned shop\n";
  static constexpr char kImpostorPage[] = "impostor page";

  // Empty when the sites can run here, else why not (a test skips with it).
  static std::string Unavailable();
  // `zone_lines` are added to the zone "veln." as they are.
  static base::Result<std::unique_ptr<VelnSites>> Start(const std::string& zone_lines = "");

  testing_support::TestCa ca;  // issued both origins' certificates
  std::string pin;             // lower-case hex SHA-256 of shop's public key
  std::string other_pin;       // the impostor's
  std::unique_ptr<testing_support::HttpsServer> shop;
  std::unique_ptr<testing_support::HttpsServer> impostor;
  std::unique_ptr<Port443> shop443;
  std::unique_ptr<Port443> fake443;
  std::unique_ptr<testing_support::KnotServer> dns;
};

}  // namespace integration
