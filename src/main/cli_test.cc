// Runs the real veln-client binary and checks what a user sees: output streams and exit status.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "testing/process.h"

namespace {

using testing_support::ProcessOutcome;

// Runs the binary with exactly `env` as its environment.
ProcessOutcome RunClient(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  std::vector<std::string> argv{VELN_CLIENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = testing_support::RunProcess(argv, env, std::chrono::seconds(60));
  EXPECT_TRUE(outcome) << outcome.error().message();
  return outcome ? *outcome : ProcessOutcome{};
}

std::vector<std::string> FullSettings() {
  return {"VELN_CONTROL_URL=https://127.0.0.1:9", "VELN_IDENTITY_ID=id-1",
          "VELN_IDENTITY_SECRET=secret-never-shown", "VELN_SIGNING_PUBKEY=key",
          "HOME=/nonexistent"};
}

constexpr char kUsage[] =
    "usage: veln-client {fetch|up|export-bundle|trust-install|trust-remove|trust-status}\n";

TEST(CliTest, NoWordPrintsUsageAndExits2WithoutReadingSettings) {
  for (const auto& env : {std::vector<std::string>{}, FullSettings()}) {
    ProcessOutcome o = RunClient({}, env);
    EXPECT_EQ(o.exit_status, 2);
    EXPECT_EQ(o.err, kUsage);
    EXPECT_EQ(o.out, "");
  }
}

TEST(CliTest, MissingSettingWinsOverAnUnknownWord) {
  std::vector<std::string> env = FullSettings();
  env.erase(env.begin() + 1);  // VELN_IDENTITY_ID
  ProcessOutcome o = RunClient({"status"}, env);
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.err, "error: set VELN_IDENTITY_ID\n");
  EXPECT_EQ(o.out, "");
}

TEST(CliTest, UnknownWordsAreErrors) {
  for (std::string word : {"status", "UP", "Fetch", ""}) {
    ProcessOutcome o = RunClient({word, "extra"}, FullSettings());
    EXPECT_EQ(o.exit_status, 1) << word;
    EXPECT_EQ(o.err, "error: unknown command \"" + word +
                         "\" (use fetch|up|export-bundle|trust-install|trust-remove|"
                         "trust-status)\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST(CliTest, TheSecretIsNeverPrinted) {
  auto state = platform::fs::TempDir::Create("veln-cli-");
  ASSERT_TRUE(state);
  std::vector<std::string> env = FullSettings();
  env.push_back("VELN_STATE_DIR=" + state->Path("state"));  // never the real home directory
  for (std::string word : {"fetch", "up", "export-bundle", "trust-status", "nope"}) {
    ProcessOutcome o = RunClient({word}, env);
    EXPECT_EQ(o.out.find("secret-never-shown"), std::string::npos) << word;
    EXPECT_EQ(o.err.find("secret-never-shown"), std::string::npos) << word;
  }
}

}  // namespace
