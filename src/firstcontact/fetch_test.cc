/*
 * Tests FetchBundle and ReadBundleAnswer against a local HTTPS server whose certificate is issued
 * by a throwaway CA, trusted through SSL_CERT_FILE. Install settings and the client version are
 * process-wide, so the fixture resets the settings and restores the version around every test. The
 * cases check the request body byte for byte, the trimming of the base URL, install-token handling
 * on 200 answers, and the mapping of each status to an error kind and displacement detail. They
 * also check the time and size limits, and that a DirectChannel posts its own identity.
 */
#include "firstcontact/fetch.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "firstcontact/channels.h"
#include "firstcontact/client_version.h"
#include "firstcontact/install_settings.h"
#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/test_ca.h"

namespace firstcontact {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpsServer;
using testing_support::Incoming;
using testing_support::Reply;
using testing_support::TestCa;

// Distinctive, so each test can check that the secret never appears in an error message.
constexpr std::string_view kSecret = "s3cret-never-shown";
// Must match SupportedTransports, in the same order, as compact JSON.
constexpr std::string_view kTransports =
    R"(["vless-reality","vless-ws","vless-grpc","ss-shadowtls","anytls","trojan"])";

// Sets environment variables for the life of the object, then restores them.
using testing_support::ScopedEnv;

// The JSON of a small (unsigned) bundle; the fetch does not check signatures.
std::string BundleJson(std::int64_t v) {
  bundle::Bundle b{.V = v, .IdentityID = "id-1", .Sig = "c2ln"};
  return *bundle::EncodeBundle(b);
}

// The same with an extra top-level member written as `member_json`.
std::string BundleJsonWith(std::int64_t v, std::string_view member_json) {
  // Assumes the encoded bundle ends with its closing brace; BundleJsonWith(3, "\"x\":1") yields
  // the bundle's members followed by ,"x":1}.
  std::string json = BundleJson(v);
  json.pop_back();  // the closing brace
  return json + "," + std::string(member_json) + "}";
}

// Every test trusts its own throwaway CA and starts from empty install settings.
class FetchBundleTest : public ::testing::Test {
 protected:
  // Install settings are reset first and the version saved, so TearDown can restore both. The
  // HTTPS client is pointed at the throwaway CA through SSL_CERT_FILE, and SSL_CERT_DIR is removed
  // for the test's duration.
  void SetUp() override {
    ResetInstallSettings();
    saved_version_ = ClientVersion();
    base::Result<platform::fs::TempDir> dir = platform::fs::TempDir::Create("fetch-test-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    base::Result<TestCa> ca = TestCa::Create();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_.emplace(std::move(*ca));
    ASSERT_TRUE(ca_->WriteCertFile(dir_.Path("ca.pem")));
    env_.Set("SSL_CERT_FILE", dir_.Path("ca.pem"));
    env_.Unset("SSL_CERT_DIR");
  }
  // Restores the process-wide state, so a token or version set here does not leak into later
  // tests.
  void TearDown() override {
    ResetInstallSettings();
    SetClientVersion(saved_version_);
  }

  // On failure this records a non-fatal failure and returns nullptr; callers ASSERT_TRUE on the
  // result to stop the test.
  std::unique_ptr<HttpsServer> Serve(HttpsServer::Handler handler) {
    base::Result<testing_support::CertKeyPem> cert = ca_->Issue();
    EXPECT_TRUE(cert) << cert.error().message();
    if (!cert) return nullptr;
    base::Result<std::unique_ptr<HttpsServer>> server =
        HttpsServer::Start(*cert, std::move(handler));
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }
  // Captures the reply by value and answers every request with it.
  std::unique_ptr<HttpsServer> Answer(Reply reply) {
    return Serve([reply](const Incoming&) { return reply; });
  }

  // server.Url("") is the base URL with no path, so the request goes to /v1/bundle.
  static base::Result<bundle::Bundle> Fetch(const HttpsServer& server,
                                            HttpClient client = {.timeout = 10s}) {
    return FetchBundle(client, server.Url(""), "id-1", kSecret);
  }

  platform::fs::TempDir dir_;
  std::optional<TestCa> ca_;
  ScopedEnv env_;
  std::string saved_version_;
};

// The body is compared as exact text, so member order and every omission matter. Empty install
// fields are left out, and with no version the body closes right after supported_transports.
TEST_F(FetchBundleTest, RequestBodyMembersInOrderAndOmissions) {
  struct Case {
    std::string name;
    std::string version;
    InstallSettings install;
    std::string want_tail;  // what follows supported_transports
  };
  const std::vector<Case> cases = {
      {"before any install id: label and version only",
       "0.13.0",
       {.install_label = "Linux"},
       R"(,"client_version":"0.13.0","install_label":"Linux"})"},
      {"everything set",
       "0.13.0",
       {.install_id = "0123abcd", .install_label = "Linux", .install_token = "tok-1"},
       R"(,"client_version":"0.13.0","install_id":"0123abcd","install_label":"Linux",)"
       R"("install_token":"tok-1"})"},
      {"nothing set", "", {}, "}"},
  };
  auto server = Answer({.status = 200, .body = BundleJson(1)});
  ASSERT_TRUE(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each case, so one case's id or token does not carry over into the next case's
    // body.
    ResetInstallSettings();
    SetInstallID(c.install.install_id);
    SetInstallLabel(c.install.install_label);
    SetInstallToken(c.install.install_token);
    SetClientVersion(c.version);
    ASSERT_TRUE(Fetch(*server));

    // One server serves all cases, so the last recorded request belongs to this case.
    const Incoming in = server->Requests().back();
    EXPECT_EQ(in.method, "POST");
    EXPECT_EQ(in.target, "/v1/bundle");
    EXPECT_EQ(in.Header("Content-Type"), "application/json");
    EXPECT_EQ(in.body, R"({"identity_id":"id-1","secret":")" + std::string(kSecret) +
                           R"(","supported_transports":)" + std::string(kTransports) + c.want_tail);
  }
}

// The trailing-slash loop removes every trailing slash: "//" gives "/v1/bundle" and "/api///"
// gives "/api/v1/bundle".
TEST_F(FetchBundleTest, TrailingSlashesOfTheBaseURL) {
  auto server = Answer({.status = 200, .body = BundleJson(1)});
  ASSERT_TRUE(server);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/v1/bundle"},
      {"/", "/v1/bundle"},
      {"//", "/v1/bundle"},
      {"/api///", "/api/v1/bundle"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(FetchBundle({.timeout = 10s}, server->Url(path), "id-1", kSecret));
    EXPECT_EQ(server->Requests().back().target, want);
  }
}

// The save callback fails, yet the new token becomes the process-wide one. The server hands out
// tok-new only to a request that lacks it, so the second answer (V 8) proves tok-new was sent.
// Because that answer carries no token, save is called only once.
TEST_F(FetchBundleTest, InstallTokenFromAnOkAnswerIsSavedAndSentNext) {
  std::vector<std::string> saved;
  SetInstallToken("tok-old");
  // A callback that fails: the token still serves the rest of this run.
  SetSaveToken([&saved](const std::string& token) -> base::Result<> {
    saved.push_back(token);
    return base::Error::Msg("disk full");
  });
  auto server = Serve([](const Incoming& in) {
    return Reply{.status = 200,
                 .body = in.body.find("tok-new") == std::string::npos
                             ? BundleJsonWith(7, R"("install_token":"tok-new")")
                             : BundleJson(8)};
  });
  ASSERT_TRUE(server);

  base::Result<bundle::Bundle> first = Fetch(*server);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->V, 7);
  EXPECT_EQ(saved, std::vector<std::string>{"tok-new"});
  EXPECT_EQ(GetInstallSettings().install_token, "tok-new");

  base::Result<bundle::Bundle> second = Fetch(*server);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->V, 8);
  EXPECT_NE(server->Requests().back().body.find(R"("install_token":"tok-new")"), std::string::npos);
  EXPECT_EQ(saved.size(), 1u);
}

// An empty, null, non-string or absent token leaves tok-old in place and never reaches the save
// callback.
TEST_F(FetchBundleTest, OkAnswerWithoutUsableTokenLeavesTheStoredOneAlone) {
  int calls = 0;
  SetSaveToken([&calls](const std::string&) -> base::Result<> {
    ++calls;
    return {};
  });
  for (const char* member :
       {R"("install_token":"")", R"("install_token":null)", R"("install_token":5)", R"("x":1)"}) {
    SCOPED_TRACE(member);
    SetInstallToken("tok-old");
    auto server = Answer({.status = 200, .body = BundleJsonWith(3, member)});
    ASSERT_TRUE(server);
    base::Result<bundle::Bundle> b = Fetch(*server);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->V, 3);
    EXPECT_EQ(GetInstallSettings().install_token, "tok-old");
  }
  EXPECT_EQ(calls, 0);
}

// A 200 answer that does not decode returns DecodeBundle's own error. The token is never looked
// at, even when the body carries one, because TakeInstallToken runs only after decoding succeeds.
TEST_F(FetchBundleTest, OkAnswerThatIsNotABundleFailsAndTheTokenIsNotLookedAt) {
  int calls = 0;
  SetSaveToken([&calls](const std::string&) -> base::Result<> {
    ++calls;
    return {};
  });
  SetInstallToken("tok-old");
  for (const char* body :
       {"<html><body>maintenance</body></html>", R"({"v":"seven","install_token":"tok-new"})"}) {
    SCOPED_TRACE(body);
    auto server = Answer({.status = 200, .body = body});
    ASSERT_TRUE(server);
    base::Result<bundle::Bundle> b = Fetch(*server);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), bundle::DecodeBundle(body).error().message());
  }
  EXPECT_EQ(GetInstallSettings().install_token, "tok-old");
  EXPECT_EQ(calls, 0);
}

TEST_F(FetchBundleTest, RefusalsByStatus) {
  const std::string unexpected403 = "unexpected status 403 from control plane";
  struct Case {
    std::string name;
    int status;
    std::string body;
    const base::ErrorKind* kind;  // expected kind, or nullptr
    std::string message;
    std::optional<std::string> notice;  // a displacement with this notice text
  };
  // The notice is kept as raw text, spacing included, and a null notice leaves NoticeRaw empty.
  // Text after the first JSON object is ignored. Any 403 without error "device_displaced" falls
  // back to the generic status message. A 500 body is never decoded.
  const std::vector<Case> cases = {
      {"displaced without notice", 403, R"({"error":"device_displaced"})", &ErrDisplaced,
       std::string(ErrDisplaced.text), ""},
      {"displaced with notice kept byte for byte", 403,
       R"({"error":"device_displaced","service_notice":{"b": 1,  "a":"x"}})", &ErrDisplaced,
       std::string(ErrDisplaced.text), R"({"b": 1,  "a":"x"})"},
      {"displaced with null notice", 403, R"({"error":"device_displaced","service_notice":null})",
       &ErrDisplaced, std::string(ErrDisplaced.text), ""},
      {"only the first JSON value is read", 403, R"({"error":"device_displaced"} trailing text)",
       &ErrDisplaced, std::string(ErrDisplaced.text), ""},
      {"403 other error", 403, R"({"error":"forbidden"})", nullptr, unexpected403, std::nullopt},
      {"403 error not a string", 403, R"({"error":1})", nullptr, unexpected403, std::nullopt},
      {"403 not JSON", 403, "<html>denied</html>", nullptr, unexpected403, std::nullopt},
      {"403 empty", 403, "", nullptr, unexpected403, std::nullopt},
      {"404", 404, "", &ErrIdentityRejected, std::string(ErrIdentityRejected.text), std::nullopt},
      {"426", 426, "", &ErrVersionUnsupported, std::string(ErrVersionUnsupported.text),
       std::nullopt},
      {"429", 429, "", &ErrRateLimited, std::string(ErrRateLimited.text), std::nullopt},
      {"204", 204, "", nullptr, "unexpected status 204 from control plane", std::nullopt},
      {"500", 500, BundleJson(1), nullptr, "unexpected status 500 from control plane",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Answer({.status = c.status, .body = c.body});
    ASSERT_TRUE(server);
    base::Result<bundle::Bundle> b = Fetch(*server);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), c.message);
    EXPECT_EQ(b.error().message().find(kSecret), std::string::npos);
    if (c.kind != nullptr) {
      EXPECT_TRUE(b.error().Is(*c.kind));
    }
    const DisplacedError* displaced = AsDisplaced(b.error());
    // A displacement detail must exist exactly when the case expects a notice. Limit is 0 because
    // the fetch never sets it.
    ASSERT_EQ(displaced != nullptr, c.notice.has_value());
    if (displaced != nullptr) {
      EXPECT_EQ(displaced->NoticeRaw, *c.notice);
      EXPECT_EQ(displaced->Limit, 0);
    }
  }
}

// Limit 3 is set directly, since the fetch never fills it. Wrapping keeps both the kind and the
// detail, and an error of another kind yields nullptr.
TEST(DisplacedErrorTest, RecognisedByKindAndDetailThroughWrapping) {
  const base::Error e = NewDisplacedError({.NoticeRaw = "{}", .Limit = 3}).Wrap("first contact");
  EXPECT_TRUE(e.Is(ErrDisplaced));
  ASSERT_NE(AsDisplaced(e), nullptr);
  EXPECT_EQ(AsDisplaced(e)->NoticeRaw, "{}");
  EXPECT_EQ(AsDisplaced(e)->Limit, 3);
  EXPECT_EQ(NewDisplacedError({}).message(), ErrDisplaced.text);
  EXPECT_EQ(AsDisplaced(base::Error(ErrRateLimited)), nullptr);
}

// The server never answers, so only the 300 ms limit ends the request. The 3 s bound is ten times
// that limit.
TEST_F(FetchBundleTest, StallingServerCostsAtMostTheTimeLimit) {
  auto server = Answer({.never_answer = true});
  ASSERT_TRUE(server);
  const auto start = std::chrono::steady_clock::now();
  base::Result<bundle::Bundle> b = Fetch(*server, {.timeout = 300ms});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(platform::http::ErrTimeout)) << b.error().message();
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(b.error().message().find(kSecret), std::string::npos);
}

// The 4096-byte pad pushes the answer past the 1024-byte cap, so the request fails with
// ErrBodyTooLarge rather than reaching the decoder.
TEST_F(FetchBundleTest, OversizedAnswerIsRefused) {
  auto server = Answer(
      {.status = 200, .body = BundleJsonWith(1, R"("pad":")" + std::string(4096, 'x') + "\"")});
  ASSERT_TRUE(server);
  base::Result<bundle::Bundle> b = Fetch(*server, {.timeout = 10s, .max_body_bytes = 1024});
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(platform::http::ErrBodyTooLarge)) << b.error().message();
}

// The trailing slash of "/cp/" is trimmed to give "/cp/v1/bundle". rfind(prefix, 0) == 0 checks
// that the body starts with the channel's own identity and secret.
TEST_F(FetchBundleTest, DirectChannelPostsItsOwnFields) {
  auto server = Answer({.status = 200, .body = BundleJson(4)});
  ASSERT_TRUE(server);
  auto channel = NewDirectChannel({.timeout = 10s}, server->Url("/cp/"), "id-9", "pw-9", 1, "x");
  base::Result<bundle::Bundle> b = channel->Fetch();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->V, 4);
  const Incoming in = server->Requests().back();
  EXPECT_EQ(in.target, "/cp/v1/bundle");
  EXPECT_EQ(in.body.rfind(R"({"identity_id":"id-9","secret":"pw-9",)", 0), 0u) << in.body;
}

}  // namespace
}  // namespace firstcontact
