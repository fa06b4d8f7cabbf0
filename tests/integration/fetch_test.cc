// End to end: the real veln-client against test control planes run as processes, over TLS checked
// against a throwaway CA, with a fresh state directory per test. What is checked is what a user
// sees (output, error line, exit status) and what stays behind in the state directory.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "bundle/verify.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "tests/integration/harness.h"
#include <sys/stat.h>

namespace integration {
namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
namespace json = platform::json;
using testing_support::ProcessOutcome;

// Ed25519 seeds of the test keys (the first ones of RFC 8032's examples).
constexpr char kSigningSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kGovernanceSeed[] =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr char kRotatedSeed[] = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";
constexpr char kOtherSeed[] = "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5";

constexpr char kIdentity[] = "id-1";
// Distinctive, so that a search for it cannot match anything else.
constexpr char kSecret[] = "s3cret-Zq9-never-shown";
constexpr char kInstallId[] = "0123456789abcdef0123456789abcdef";

constexpr char kGeneric[] =
    "error: all first-contact channels failed to deliver a verifying bundle\n";

std::string PublicKey(const char* seed_hex) {
  crypto::Ed25519Seed seed{};
  const crypto::Bytes bytes = crypto::HexDecode(seed_hex).value_or(crypto::Bytes(32));
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  auto pair = crypto::Ed25519FromSeed(seed);
  return pair ? crypto::Base64Encode(pair->public_key) : "";
}

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A script with the four test keys that answers only this identity with this secret.
std::string Script(const std::vector<std::string>& steps) {
  std::string s = std::string(R"({"keys": {"signing": ")") + kSigningSeed + R"(", "gov": ")" +
                  kGovernanceSeed + R"(", "rotated": ")" + kRotatedSeed + R"(", "other": ")" +
                  kOtherSeed + R"("}, "identity": {"id": ")" + kIdentity + R"(", "secret": ")" +
                  kSecret + R"("}, "steps": [)";
  for (std::size_t i = 0; i < steps.size(); ++i) s += (i ? ", " : "") + steps[i];
  return s + "]}";
}

// Two nodes, one with an IPv6 address, and characters that the export must escape.
constexpr char kNodes[] =
    R"([{"id": "n1", "transport": "vless-reality", "addr": "192.0.2.1", "port": 443,
         "sni": "cdn.example"},
        {"id": "n2", "transport": "trojan", "addr": "2001:db8::2", "port": 8443,
         "sni": "b.example", "password": "p<w>&d"}])";

// A bundle of version `v`, issued a minute before it is served and signed with the pinned key.
// `more` adds step members; a later duplicate member (e.g. "key") replaces the earlier one.
std::string BundleStep(int v, const std::string& more = "",
                       const std::string& identity = kIdentity) {
  return R"({"answer": "bundle", "key": "signing", "iat_from_now": -60,
             "bundle": {"v": )" +
         std::to_string(v) + R"(, "exp": 4102444800, "identity_id": ")" + identity +
         R"(", "nodes": )" + kNodes + "}" + more + "}";
}

// What fetch prints for BundleStep(v) with control plane `url`.
std::string Summary(const std::string& url, int v, const std::string& note = "from your config") {
  return "control plane: " + url + " (" + note + ")\n" + "verified bundle v" + std::to_string(v) +
         " for id-1: 2 node(s), expires 2100-01-01 00:00:00Z\n"
         "  - n1  192.0.2.1:443  sni=cdn.example\n"
         "  - n2  2001:db8::2:8443  sni=b.example\n";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Read(const std::string& path) {
  auto text = fs::ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

bool Exists(const std::string& path) { return ModeOf(path) != 0; }

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tls = TlsFiles::Create();
    ASSERT_TRUE(tls) << tls.error().message();
    tls_ = new TlsFiles(std::move(*tls));
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(tls_, nullptr);
    auto tmp = fs::TempDir::Create("veln-it-");
    ASSERT_TRUE(tmp);
    tmp_ = std::move(*tmp);
    state_ = tmp_.Path("home/state");  // its parent is missing too
  }

  void TearDown() override {
    for (auto& cp : control_planes_) {
      ProcessOutcome o = cp->Stop(std::chrono::seconds(10));
      EXPECT_EQ(o.exit_status, 0) << "control plane did not stop cleanly: " << o.err;
    }
    // The secret is never written anywhere (the request logs of the control planes are not ours).
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_.path(), ec)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(Read(entry.path()).find(kSecret), std::string::npos) << entry.path();
    }
  }

  ControlPlane& StartControlPlane(const std::string& script) {
    control_planes_.push_back(ControlPlane::MustStart(*tls_, script));
    return *control_planes_.back();
  }

  // The full environment of a client run: the four required settings, this test's state
  // directory, a short HTTP timeout, and the test CA as the only trusted root.
  std::vector<std::string> Env(const std::string& control_url,
                               const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {
        "VELN_CONTROL_URL=" + control_url,
        std::string("VELN_IDENTITY_ID=") + kIdentity,
        std::string("VELN_IDENTITY_SECRET=") + kSecret,
        "VELN_SIGNING_PUBKEY=" + PublicKey(kSigningSeed),
        "VELN_STATE_DIR=" + state_,
        "VELN_HTTP_TIMEOUT=10",
        "SSL_CERT_FILE=" + tls_->ca_file,
        "HOME=" + tmp_.path(),
    };
    // A setting in `extra` replaces the default one: a program sees the first of two entries.
    for (const std::string& e : extra) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(e);
    }
    for (std::string& e : SanitizerEnv()) env.push_back(std::move(e));
    return env;
  }

  // Runs veln-client with `word`; whatever happens, the secret appears in no output.
  ProcessOutcome Client(const std::string& word, const std::vector<std::string>& env) {
    auto o = testing_support::RunProcess({kClientBinary, word}, env, std::chrono::seconds(60));
    EXPECT_TRUE(o) << o.error().message();
    if (!o) return {};
    EXPECT_FALSE(o->timed_out);
    EXPECT_EQ(o->out.find(kSecret), std::string::npos) << o->out;
    EXPECT_EQ(o->err.find(kSecret), std::string::npos) << o->err;
    return *o;
  }

  std::string StateFile(const std::string& name) const { return fs::Join(state_, name); }

  static TlsFiles* tls_;
  fs::TempDir tmp_;
  std::string state_;
  std::vector<std::unique_ptr<ControlPlane>> control_planes_;
};

TlsFiles* FetchTest::tls_ = nullptr;

TEST_F(FetchTest, FirstRunPrintsTheSummaryAndCreatesPrivateStateFiles) {
  ControlPlane& cp = StartControlPlane(Script({BundleStep(5, R"(, "install_token": "tok-1")")}));
  ProcessOutcome o = Client("fetch", Env(cp.url()));
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(o.out, Summary(cp.url(), 5));
  EXPECT_EQ(o.err, "");

  // The install identity creates the directory first (0700, parents too); first contact's
  // writers then find it in place, and an existing directory keeps its mode.
  EXPECT_EQ(ModeOf(state_), 0700);
  EXPECT_EQ(ModeOf(tmp_.Path("home")), 0700);
  for (const char* name : {"install_id", "install_token", "last_seen_v", "last_bundle.json"}) {
    EXPECT_EQ(ModeOf(StateFile(name)), 0600) << name;
  }
  EXPECT_EQ(Read(StateFile("last_seen_v")), "5");
  EXPECT_EQ(Read(StateFile("install_token")), "tok-1\n");
  EXPECT_FALSE(Exists(StateFile("notice.json")));
  EXPECT_FALSE(Exists(StateFile("last_seen_epoch")));  // no governance key in force

  const std::vector<json::Value> requests = cp.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> members;
  for (const auto& [name, value] : requests[0].as_object()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"identity_id", "secret", "supported_transports",
                                               "client_version", "install_id", "install_label"}));
  EXPECT_EQ(requests[0].Find("client_version")->as_string(), "0.13.0");
  EXPECT_EQ(requests[0].Find("install_label")->as_string(), "Linux");
  EXPECT_EQ(requests[0].Find("install_id")->as_string() + "\n", Read(StateFile("install_id")));
}

TEST_F(FetchTest, SameVersionFallsBackToTheCacheAndANewerOneReplacesIt) {
  ControlPlane& cp = StartControlPlane(
      Script({BundleStep(5, R"(, "install_token": "tok-1")"), BundleStep(5), BundleStep(6)}));
  const auto env = Env(cp.url());

  EXPECT_EQ(Client("fetch", env).out, Summary(cp.url(), 5));
  ProcessOutcome cached = Client("fetch", env);  // v5 again: not newer, so the cache is used
  EXPECT_EQ(cached.exit_status, 0);
  EXPECT_EQ(cached.out, Summary(cp.url(), 5));
  ProcessOutcome newer = Client("fetch", env);
  EXPECT_EQ(newer.exit_status, 0);
  EXPECT_EQ(newer.out, Summary(cp.url(), 6));
  EXPECT_EQ(Read(StateFile("last_seen_v")), "6");

  // The second request of the install carries the token the first answer handed out.
  const std::vector<json::Value> requests = cp.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Find("install_token"), nullptr);
  ASSERT_NE(requests[1].Find("install_token"), nullptr);
  EXPECT_EQ(requests[1].Find("install_token")->as_string(), "tok-1");
  EXPECT_EQ(requests[1].Find("install_id")->as_string(),
            requests[0].Find("install_id")->as_string());

  // A cache whose version is not the last one seen is not used.
  ASSERT_TRUE(fs::WriteFile(StateFile("last_seen_v"), "7", 0600));
  ProcessOutcome refused = Client("fetch", env);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, kGeneric);
}

TEST_F(FetchTest, RefusedAnswersEndInTheGenericMessage) {
  const struct {
    const char* what;
    std::string step;
  } cases[] = {
      {"404", R"({"answer": "status", "status": 404})"},
      {"429", R"({"answer": "status", "status": 429})"},
      {"500", R"({"answer": "status", "status": 500, "body": "oops"})"},
      {"403 for another reason", R"({"answer": "displaced", "error": "banned"})"},
      {"an HTML page", R"({"answer": "html"})"},
      {"another identity", BundleStep(5, "", "id-2")},
      {"the wrong key", BundleStep(5, R"(, "key": "other")")},
      {"past its dialable window", BundleStep(5, R"(, "iat_from_now": -259300)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state_ = tmp_.Path(std::string("state-") + std::to_string(&c - cases));
    ControlPlane& cp = StartControlPlane(Script({c.step}));
    ProcessOutcome o = Client("fetch", Env(cp.url()));
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kGeneric);
    EXPECT_EQ(cp.Requests().size(), 1u);
    EXPECT_FALSE(Exists(StateFile("last_bundle.json")));
    EXPECT_FALSE(Exists(StateFile("last_seen_v")));
  }
}

TEST_F(FetchTest, DisplacementActsOnceThenTheGenericMessage) {
  ASSERT_TRUE(fs::MkdirAll(state_, 0700));
  ASSERT_TRUE(fs::WriteFile(StateFile("install_id"), std::string(kInstallId) + "\n", 0600));
  // One notice with a fixed issue time, served again and again.
  const std::string issued_at = std::to_string(NowUnix());
  ControlPlane& cp = StartControlPlane(Script({
      BundleStep(5),
      R"({"answer": "displaced", "notice": {"key": "signing", "members": {
            "action": "displaced", "identity_id": "id-1", "install_id": ")" +
          std::string(kInstallId) + R"(", "device_limit": 2, "issued_at": )" + issued_at + "}}}",
  }));
  const auto env = Env(cp.url());
  ASSERT_EQ(Client("fetch", env).exit_status, 0);
  ASSERT_TRUE(Exists(StateFile("last_bundle.json")));

  ProcessOutcome displaced = Client("fetch", env);
  EXPECT_EQ(displaced.exit_status, 1);
  EXPECT_EQ(displaced.out, "");
  EXPECT_EQ(displaced.err,
            "error: this device was disconnected: the account is in use elsewhere\n");
  EXPECT_FALSE(Exists(StateFile("last_bundle.json")));
  EXPECT_EQ(Read(StateFile("last_displaced_at")), issued_at);
  EXPECT_EQ(Read(StateFile("last_seen_v")), "5");  // survives the displacement

  ProcessOutcome again = Client("fetch", env);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, kGeneric);
}

TEST_F(FetchTest, VersionRefusalFallsBackToTheCacheElseSaysToUpdate) {
  ControlPlane& cp =
      StartControlPlane(Script({BundleStep(5), R"({"answer": "status", "status": 426})"}));
  const auto env = Env(cp.url());
  ASSERT_EQ(Client("fetch", env).exit_status, 0);

  ProcessOutcome cached = Client("fetch", env);
  EXPECT_EQ(cached.exit_status, 0);
  EXPECT_EQ(cached.out, Summary(cp.url(), 5));

  ASSERT_TRUE(fs::RemoveFile(StateFile("last_bundle.json")));
  ProcessOutcome refused = Client("fetch", env);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "error: this version is no longer served by the control plane — update the app\n");
}

TEST_F(FetchTest, DeliveredControlUrlBecomesTierZeroAndWins) {
  ControlPlane& delivered = StartControlPlane(Script({BundleStep(6)}));
  ControlPlane& configured = StartControlPlane(
      Script({BundleStep(5, R"(, "notice": {"key": "signing", "members": {"control_url": ")" +
                                delivered.url() + R"(/"}, "issued_at_from_now": 0})")}));
  const auto env = Env(configured.url());
  const std::string note =
      "delivered by the control plane; " + configured.url() + " stays as the fallback";

  // The first run knows no notice yet: the configured control plane answers, and its notice is
  // adopted at once.
  ProcessOutcome first = Client("fetch", env);
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.out, Summary(delivered.url(), 5, note));
  EXPECT_EQ(ModeOf(StateFile("notice.json")), 0600);

  ProcessOutcome second = Client("fetch", env);
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.out, Summary(delivered.url(), 6, note));
  EXPECT_EQ(delivered.Requests().size(), 1u);
  EXPECT_EQ(configured.Requests().size(), 1u);  // not asked again once tier 0 delivered
}

TEST_F(FetchTest, FrontUrlComesFirstAndPutsTheConfiguredUrlInTierTwo) {
  ControlPlane& front =
      StartControlPlane(Script({BundleStep(5), R"({"answer": "status", "status": 500})"}));
  ControlPlane& direct = StartControlPlane(Script({BundleStep(9)}));
  const auto env = Env(direct.url(), {"VELN_FRONT_URL=" + front.url() + "/"});

  ProcessOutcome first = Client("fetch", env);
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.out, Summary(direct.url(), 5));
  EXPECT_EQ(direct.Requests().size(), 0u);

  ProcessOutcome second = Client("fetch", env);  // the front fails: tier 2 is tried
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.out, Summary(direct.url(), 9));
  EXPECT_EQ(front.Requests().size(), 2u);
  EXPECT_EQ(direct.Requests().size(), 1u);
}

TEST_F(FetchTest, GovernanceKeyAttestsARotatedSigningKeyAndEpochsNeverRollBack) {
  auto rotated = [](int v, int epoch) {
    return BundleStep(v, R"(, "key": "rotated", "snapshot": {"key": "gov", "epoch": )" +
                             std::to_string(epoch) + R"(, "attests": "rotated"})");
  };
  ControlPlane& cp = StartControlPlane(Script({rotated(5, 9), rotated(6, 8)}));
  const auto env = Env(cp.url(), {"VELN_GOVERNANCE_PUBKEY=" + PublicKey(kGovernanceSeed),
                                  "VELN_GOVERNANCE_FLOOR_EPOCH=3"});

  ProcessOutcome first = Client("fetch", env);
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.out, Summary(cp.url(), 5));
  EXPECT_EQ(Read(StateFile("last_seen_epoch")), "9");
  EXPECT_EQ(ModeOf(StateFile("last_seen_epoch")), 0600);

  // v6 comes with epoch 8, below the 9 seen before: refused, and the cached v5 is used.
  ProcessOutcome second = Client("fetch", env);
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.out, Summary(cp.url(), 5));
  EXPECT_EQ(Read(StateFile("last_seen_epoch")), "9");

  // A governance key that is not a key stops the fetch before any request.
  ProcessOutcome bad = Client("fetch", Env(cp.url(), {"VELN_GOVERNANCE_PUBKEY=not-base64"}));
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.err, "error: invalid governance key\n");
  EXPECT_EQ(cp.Requests().size(), 2u);
}

TEST_F(FetchTest, ExportBeforeAnyFetchFailsWithNothingOnStandardOutput) {
  ProcessOutcome o = Client("export-bundle", Env("https://127.0.0.1:9"));
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: no bundle cached yet — connect at least once (run `up`), then export\n");
}

TEST_F(FetchTest, ExportReproducesTheVerifiedBundleIndentedAndEscaped) {
  ControlPlane& cp = StartControlPlane(Script({BundleStep(5)}));
  ASSERT_EQ(Client("fetch", Env(cp.url())).exit_status, 0);

  ProcessOutcome o = Client("export-bundle", Env(cp.url()));
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(o.out.ends_with("}\n"));
  EXPECT_TRUE(o.out.starts_with("{\n  \"v\": 5,\n  \"iat\": ")) << o.out;
  EXPECT_NE(o.out.find(R"("password": "p\u003cw\u003e\u0026d")"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(cp.Requests().size(), 1u);  // export reads the cache only

  // It is the cached record, re-serialised: the same bundle, and its signature still verifies.
  auto exported = bundle::DecodeBundle(o.out);
  ASSERT_TRUE(exported) << exported.error().message();
  auto cached = bundle::DecodeBundle(Read(StateFile("last_bundle.json")));
  ASSERT_TRUE(cached);
  EXPECT_EQ(*exported, *cached);
  EXPECT_NE(o.out, Read(StateFile("last_bundle.json")) + "\n");
  auto key = bundle::PublicKeyFromBase64(PublicKey(kSigningSeed));
  ASSERT_TRUE(key);
  EXPECT_TRUE(bundle::signatureOK(*key, *exported));
}

TEST_F(FetchTest, StallingControlPlaneCostsAtMostTheTimeout) {
  ControlPlane& cp = StartControlPlane(Script({R"({"answer": "stall"})"}));
  ProcessOutcome o = Client("fetch", Env(cp.url(), {"VELN_HTTP_TIMEOUT=2"}));
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.err, kGeneric);
  EXPECT_GE(o.elapsed, std::chrono::seconds(2));
  EXPECT_LT(o.elapsed, std::chrono::seconds(6));  // the limit plus start-up, never the stall
}

}  // namespace
}  // namespace integration
