// The test control plane as a program: how it refuses a bad script, what it answers besides the
// bundle request, and that it stops cleanly on SIGTERM even while it holds a connection.
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "tests/integration/harness.h"

namespace integration {
namespace {

namespace fs = platform::fs;
namespace http = platform::http;

http::Request Request(std::string method, std::string url, std::string body,
                      std::chrono::milliseconds timeout) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

TEST(ControlPlaneTest, RefusesABadScriptWithWhereAndWhat) {
  auto dir = fs::TempDir::Create("veln-cpt-");
  ASSERT_TRUE(dir);
  const std::string script = dir->Path("script.json");
  ASSERT_TRUE(fs::WriteFile(script, R"({"steps": [{"answer": "bundel"}]})", 0600));
  auto o = testing_support::RunProcess({kControlPlaneBinary, "check", "--script", script},
                                       SanitizerEnv(), std::chrono::seconds(30));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->exit_status, 1);
  EXPECT_EQ(o->err, "veln-test-control-plane: " + script +
                        ": script: steps[0].answer: unknown answer \"bundel\" "
                        "(use bundle|displaced|status|html|stall)\n");

  auto usage = testing_support::RunProcess({kControlPlaneBinary, "serve", "--script", script},
                                           SanitizerEnv(), std::chrono::seconds(30));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->exit_status, 1);
  EXPECT_EQ(usage->err, "veln-test-control-plane: serve needs --cert\n");
}

TEST(ControlPlaneTest, PrintsThePublicKeyOfASeed) {
  auto o = testing_support::RunProcess(
      {kControlPlaneBinary, "pubkey",
       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"},
      SanitizerEnv(), std::chrono::seconds(30));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->exit_status, 0);
  EXPECT_EQ(o->out, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n");
}

TEST(ControlPlaneTest, AnswersOnlyTheBundleRequestAndStopsWhileHoldingOne) {
  auto tls = TlsFiles::Create();
  ASSERT_TRUE(tls) << tls.error().message();
  ::setenv("SSL_CERT_FILE", tls->ca_file.c_str(), 1);  // the HTTP client reads it per request
  auto cp = ControlPlane::Start(*tls, R"({"steps": [{"answer": "stall"}]})");
  ASSERT_TRUE(cp) << cp.error().message();

  auto other = http::Do(Request("GET", cp->url() + "/v1/bundle", "", std::chrono::seconds(10)));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->status, 404);

  auto held = http::Do(Request("POST", cp->url() + "/v1/bundle", R"({"secret":"x","n":1})",
                               std::chrono::milliseconds(300)));
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(http::ErrTimeout)) << held.error().message();

  // Only the bundle request is recorded, its secret redacted.
  const auto requests = cp->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Find("secret")->as_string(), "<redacted>");

  // A held connection of its own, still open when the stop request comes.
  auto client = std::async(std::launch::async, [&] {
    return http::Do(Request("POST", cp->url() + "/v1/bundle", "{}", std::chrono::seconds(20)));
  });
  for (int i = 0; i < 200 && cp->Requests().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(cp->Requests().size(), 2u);
  const auto stop_started = std::chrono::steady_clock::now();
  testing_support::ProcessOutcome stopped = cp->Stop(std::chrono::seconds(10));
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::seconds(5));
  // The held request ends without an answer, long before its own time limit.
  ASSERT_EQ(client.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(client.get());
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace integration
