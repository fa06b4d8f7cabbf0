// End to end with real browsers: headless Chromium and Firefox ESR open veln sites through the
// proxy port of the real `veln-client up` with VELN_INTERNET on, the way a user's browser does.
// Chromium prints the page it shows; Firefox cannot, so what it loaded is read on the origin's
// side (with a certificate error a browser never sends its HTTP request).
#include "testing/browser.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "testing/https_server.h"
#include "testing/process.h"
#include "testing/trojan_server.h"
#include "tests/integration/up_fixture.h"
#include <unistd.h>

namespace integration {
namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
using std::chrono::seconds;
using testing_support::BrowserRun;
using testing_support::Incoming;

constexpr char kPassword[] = "node-pw-Br0-never-shown";
constexpr char kOutsidePage[] = "<!doctype html><title>outside</title><p>not a veln site\n";

// The user's machine: `up` with VELN_INTERNET on over one Trojan node, the two veln sites behind
// the network's resolver, and the browsers.
class BrowserTest : public UpFixture {
 protected:
  // The page of a run is small: no big download for this suite.
  static void SetUpTestSuite() { StartSuite(1 << 10); }

  void SetUp() override {
    UpFixture::SetUp();
    if (!testing_support::ChromiumAvailable()) {
      GTEST_SKIP() << testing_support::kChromiumPath << " is not installed";
    }
    if (!testing_support::TrojanServer::Available()) {
      GTEST_SKIP() << testing_support::kTrojanServerPath << " is not installed";
    }
    if (const std::string why = VelnSites::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto sites = VelnSites::Start();
    ASSERT_TRUE(sites) << sites.error().message();
    sites_ = std::move(*sites);
    node_port_ = StartTrojanNode(kPassword);
  }

  // The control plane naming the node; `up`'s environment with alt-TLS on comes from it.
  std::vector<std::string> InternetEnv() {
    ControlPlane& cp = StartControlPlane({TrojanNodeEntry("n0", node_port_, kPassword)});
    return Env(
        cp, {"VELN_INTERNET=1", "VELN_RESOLVER_ADDR=" + sites_->dns->Addr(), "PATH=/usr/bin:/bin"});
  }

  // Starts `up` and waits for its alt-TLS line.
  bool StartInternet(const std::vector<std::string>& env) {
    if (!StartUp(env)) return false;
    if (up_->WaitUntil([&] { return up_->Out().find("veln internet: on (") != std::string::npos; },
                       seconds(60))) {
      return true;
    }
    ADD_FAILURE() << "no alt-TLS line; stdout: " << up_->Out() << "\nstderr: " << up_->Err();
    return false;
  }

  // Chromium through the proxy, or straight to the network when `proxied` is false.
  BrowserRun Chromium(const std::string& url, const std::vector<std::string>& switches = {},
                      bool proxied = true) {
    auto run = testing_support::ChromiumDumpDom(
        url, {.home = tmp_.path(),
              .socks_port = proxied ? socks_port_ : std::uint16_t{0},
              .switches = switches});
    EXPECT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run && !run->timed_out) << url << ": chromium did not finish";
    return run ? *run : BrowserRun{};
  }

  // Requests the server got from Firefox.
  static std::size_t FromFirefox(const testing_support::HttpsServer& server) {
    std::size_t n = 0;
    for (const Incoming& in : server.Requests()) {
      if (in.Header("User-Agent").find("Firefox/") != std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<VelnSites> sites_;
  std::uint16_t node_port_ = 0;
};

// Without a local authority the front lets the browser's TLS through to the origin: what a user
// who accepted the origin's own key in the warning sees. The impostor is never reached.
TEST_F(BrowserTest, ChromiumSeesPinnedSitesInPassthroughAndNeverTheImpostor) {
  ASSERT_TRUE(StartInternet(InternetEnv()));
  EXPECT_NE(up_->Out().find("veln: trusted mode: not set up — "), std::string::npos) << up_->Out();
  const std::vector<std::uint8_t> digest = *crypto::HexDecode(sites_->pin);
  const std::vector<std::string> accept_key = {"--ignore-certificate-errors-spki-list=" +
                                               crypto::Base64Encode(digest)};

  for (const char* url : {"https://shop.veln/", "http://shop.veln/"}) {
    SCOPED_TRACE(url);
    const BrowserRun run = Chromium(url, accept_key);
    EXPECT_NE(run.out.find("the pinned shop"), std::string::npos)
        << run.out << "\nchromium: " << testing_support::ChromiumLoadError(run)
        << "\nup: " << up_->Err();
  }

  const BrowserRun https = Chromium("https://fake.veln/", accept_key);
  EXPECT_EQ(https.out.find(VelnSites::kImpostorPage), std::string::npos) << https.out;
  EXPECT_NE(testing_support::ChromiumLoadError(https), "") << https.err;
  const BrowserRun http = Chromium("http://fake.veln/");
  EXPECT_NE(http.out.find("This is not the site it claims to be"), std::string::npos) << http.out;
  EXPECT_EQ(http.out.find(VelnSites::kImpostorPage), std::string::npos);
  EXPECT_TRUE(sites_->impostor->Requests().empty());
  StopUp({kPassword});
}

// A leaf for a name outside the zones, issued with the state directory's own intermediate: what
// anyone holding that key could make. PEM of the leaf followed by the intermediate, and the key.
base::Result<testing_support::CertKeyPem> IssueOutsideLeaf(const std::string& ca_dir,
                                                           const std::string& work) {
  const std::string key = fs::Join(work, "outside.key");
  const std::string csr = fs::Join(work, "outside.csr");
  const std::string crt = fs::Join(work, "outside.crt");
  const std::string ext = fs::Join(work, "outside.ext");
  if (auto w = fs::WriteFile(ext,
                             "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                             "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:outside.example\n",
                             0600);
      !w) {
    return w.error();
  }
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-out", key},
      {"/usr/bin/openssl", "req", "-new", "-key", key, "-subj", "/CN=outside.example", "-out", csr},
      {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", fs::Join(ca_dir, "intermediate.crt"),
       "-CAkey", fs::Join(ca_dir, "intermediate.key"), "-set_serial", "4242", "-days", "1",
       "-extfile", ext, "-out", crt},
  };
  for (const auto& argv : steps) {
    auto o = testing_support::RunProcess(argv, {"PATH=/usr/bin:/bin"}, seconds(30));
    if (!o) return o.error();
    if (o->exit_status != 0) return base::Error::Msg(argv[1] + " failed: " + o->err);
  }
  return testing_support::CertKeyPem{
      .cert_pem = ReadText(crt) + ReadText(fs::Join(ca_dir, "intermediate.crt")),
      .key_pem = ReadText(key)};
}

// trust-install puts the device's root into Chromium's NSS database and the Firefox profile; the
// next `up` terminates TLS for the zones with that authority, and both browsers open the site
// with no warning and no exception. The root's name limits hold in both browsers: a leaf of the
// same intermediate for a name outside the zones is refused.
TEST_F(BrowserTest, TrustedModeOpensVelnSitesInBothBrowsersAndNothingOutsideTheZones) {
  if (!testing_support::FirefoxAvailable()) {
    GTEST_SKIP() << testing_support::kFirefoxPath << " is not installed";
  }
  if (::access("/usr/bin/certutil", X_OK) != 0) GTEST_SKIP() << "NSS certutil is not installed";
  auto profile = testing_support::CreateFirefoxProfile(tmp_.path(), "e2e.default-esr");
  ASSERT_TRUE(profile) << profile.error().message();
  const std::vector<std::string> env = InternetEnv();

  std::vector<std::string> argv = {"/bin/sh", "-c", "printf 'yes\\n' | \"$0\" trust-install",
                                   kClientBinary};
  auto installed = testing_support::RunProcess(argv, env, seconds(60));
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_EQ(installed->exit_status, 0) << installed->out << installed->err;
  ASSERT_NE(installed->out.find("Chrome/Chromium (NSS): installed the root — done\n"
                                "Firefox (e2e.default-esr): installed the root — done\n"
                                "the trusted mode is on from the next `up`.\n"),
            std::string::npos)
      << installed->out;
  const std::size_t at = installed->out.find("root fingerprint: ");
  ASSERT_NE(at, std::string::npos);
  const std::string fingerprint = installed->out.substr(at + 18, 64);

  ASSERT_TRUE(StartInternet(env));
  EXPECT_NE(up_->Out().find("veln: trusted mode: on — root veln local root " +
                            fingerprint.substr(0, 12) + "\n"),
            std::string::npos)
      << up_->Out() << up_->Err();

  const BrowserRun chromium = Chromium("https://shop.veln/");
  EXPECT_NE(chromium.out.find("the pinned shop"), std::string::npos)
      << chromium.out << "\nchromium: " << testing_support::ChromiumLoadError(chromium)
      << "\nup: " << up_->Err();

  // A refused certificate ends the run at once instead of at the deadline.
  const testing_support::FirefoxOptions proxied = {
      .home = tmp_.path(),
      .profile = *profile,
      .socks_port = socks_port_,
      .log_certificate_checks = true,
      .stop_when = testing_support::FirefoxRefusedCertificate};
  auto firefox =
      testing_support::FirefoxScreenshot("https://shop.veln/", tmp_.Path("shop.png"), proxied);
  ASSERT_TRUE(firefox) << firefox.error().message();
  EXPECT_FALSE(firefox->timed_out || firefox->stopped) << firefox->err << "\nup: " << up_->Err();
  EXPECT_GE(FromFirefox(*sites_->shop), 1u) << up_->Err();
  EXPECT_TRUE(fs::ReadFile(tmp_.Path("shop.png")).has_value());

  // Outside the zones, reached straight (no proxy) under a name the browsers map to loopback.
  auto leaf = IssueOutsideLeaf(tmp_.Path("state/altls-ca"), tmp_.path());
  ASSERT_TRUE(leaf) << leaf.error().message();
  auto outside = testing_support::HttpsServer::Start(*leaf, [](const Incoming&) {
    return testing_support::Reply{200, {{"Content-Type", "text/html"}}, kOutsidePage};
  });
  ASSERT_TRUE(outside) << outside.error().message();
  const std::string url = "https://outside.example:" + std::to_string((*outside)->port()) + "/";

  const BrowserRun refused =
      Chromium(url, {"--host-resolver-rules=MAP outside.example 127.0.0.1"}, false);
  EXPECT_EQ(refused.out.find("not a veln site"), std::string::npos) << refused.out;
  EXPECT_TRUE(testing_support::ChromiumLoadError(refused).starts_with("net::ERR_CERT_"))
      << refused.err;

  auto firefox_refused = testing_support::FirefoxScreenshot(
      url, tmp_.Path("outside.png"),
      {.home = tmp_.path(),
       .profile = *profile,
       .prefs = {{"network.dns.localDomains", "\"outside.example\""}},
       .log_certificate_checks = true,
       .stop_when = testing_support::FirefoxRefusedCertificate});
  ASSERT_TRUE(firefox_refused) << firefox_refused.error().message();
  EXPECT_TRUE(firefox_refused->stopped) << firefox_refused->err;
  EXPECT_TRUE((*outside)->Requests().empty());
  StopUp({kPassword});
}

}  // namespace
}  // namespace integration
