// Runs the real veln-client binary and checks what a user sees: output streams and exit status.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fs/fs.h"
#include "testing/process.h"

namespace {

using testing_support::ProcessOutcome;

// Runs the binary with exactly `env` as its environment.
ProcessOutcome RunClient(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  // VELN_CLIENT_BINARY names the built client and becomes argv[0]; the test's arguments follow it.
  std::vector<std::string> argv{VELN_CLIENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // Any error from RunProcess is recorded as a test failure and an empty ProcessOutcome is
  // returned, so the caller's checks fail instead of dereferencing an error.
  auto outcome = testing_support::RunProcess(argv, env, std::chrono::seconds(60));
  EXPECT_TRUE(outcome) << outcome.error().message();
  return outcome ? *outcome : ProcessOutcome{};
}

// HOME points at a path that does not exist so no real home directory is touched. Index 1 is
// VELN_IDENTITY_ID and the last entry is HOME; later tests rely on both positions.
std::vector<std::string> FullSettings() {
  return {"VELN_CONTROL_URL=https://127.0.0.1:9", "VELN_IDENTITY_ID=id-1",
          "VELN_IDENTITY_SECRET=secret-never-shown", "VELN_SIGNING_PUBKEY=key",
          "HOME=/nonexistent"};
}

constexpr char kUsage[] =
    "usage: veln-client {fetch|up|export-bundle|trust-install|trust-remove|trust-status}\n";

TEST(CliTest, NoWordPrintsUsageAndExits2WithoutReadingSettings) {
  // With fewer than two arguments main prints usage and returns 2 before config::FromEnv runs, so
  // the outcome is the same for an empty environment and for full settings.
  for (const auto& env : {std::vector<std::string>{}, FullSettings()}) {
    ProcessOutcome o = RunClient({}, env);
    EXPECT_EQ(o.exit_status, 2);
    EXPECT_EQ(o.err, kUsage);
    EXPECT_EQ(o.out, "");
  }
}

TEST(CliTest, MissingSettingWinsOverAnUnknownWord) {
  std::vector<std::string> env = FullSettings();
  // Erasing index 1 depends on the order in FullSettings.
  env.erase(env.begin() + 1);  // VELN_IDENTITY_ID
  // Settings are read before the command word is looked at, so the missing identity id is reported
  // even though "status" is not a command.
  ProcessOutcome o = RunClient({"status"}, env);
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.err, "error: set VELN_IDENTITY_ID\n");
  EXPECT_EQ(o.out, "");
}

TEST(CliTest, UnknownWordsAreErrors) {
  // Matching is exact and case-sensitive: "UP", "Fetch" and the empty word are all unknown, and
  // the extra argument does not change the result.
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
  // Commands that write state are kept inside the temporary directory.
  env.push_back("VELN_STATE_DIR=" + state->Path("state"));  // never the real home directory
  // Every word, the unknown one included, is checked on both output streams for the identity
  // secret's value.
  for (std::string word : {"fetch", "up", "export-bundle", "trust-status", "nope"}) {
    ProcessOutcome o = RunClient({word}, env);
    EXPECT_EQ(o.out.find("secret-never-shown"), std::string::npos) << word;
    EXPECT_EQ(o.err.find("secret-never-shown"), std::string::npos) << word;
  }
}

// The trust commands end to end with the real NSS tool: a temporary home with one Firefox profile
// (and Chromium's shared database made on the way), answered through standard input.
TEST(CliTest, TrustCommandsWithRealNssDatabases) {
  // The test skips rather than fails without the system certutil, which it needs to create and
  // list databases.
  if (::access("/usr/bin/certutil", X_OK) != 0) GTEST_SKIP() << "NSS certutil is not installed";
  auto home = platform::fs::TempDir::Create("veln-cli-home-");
  ASSERT_TRUE(home);
  std::string profile = home->Path(".mozilla/firefox/p1.default-esr");
  ASSERT_TRUE(platform::fs::MkdirAll(profile, 0700));
  // -N with --empty-password creates an empty NSS database in the profile, so the client has a
  // profile store to install into.
  ASSERT_TRUE(testing_support::RunProcess(
      {"/usr/bin/certutil", "-N", "-d", "sql:" + profile, "--empty-password"}, {},
      std::chrono::seconds(30)));
  std::vector<std::string> env = FullSettings();
  // env.back() is HOME in FullSettings and is replaced by the temporary home. PATH is appended
  // last, and the final section relies on that when it overwrites the last entry.
  env.back() = "HOME=" + home->path();
  env.push_back("PATH=/usr/bin:/bin");
  // Answers with `answer` on standard input (none: closed input).
  auto with_input = [&](const std::string& word, const char* answer) {
    // Arguments after the script become $0, $1 and $2: the client ($0) runs with the command word
    // ($2), reading the answer ($1) plus a line feed from a pipe, or with standard input closed
    // when there is no answer.
    std::string script = answer ? "printf '%s\\n' \"$1\" | \"$0\" \"$2\"" : "\"$0\" \"$2\" <&-";
    return testing_support::RunProcess(
        {"/bin/sh", "-c", script, VELN_CLIENT_BINARY, answer ? answer : "", word}, env,
        std::chrono::seconds(60));
  };
  // Returns an empty string when certutil cannot run, which makes the nickname searches fail.
  auto listed = [&](const std::string& db) {
    auto o = testing_support::RunProcess({"/usr/bin/certutil", "-d", "sql:" + db, "-L"}, {},
                                         std::chrono::seconds(30));
    return o ? o->out : std::string();
  };
  std::string ca_dir = home->Path(".veln/altls-ca");

  // Neither "no", "y" nor closed input counts as consent: each run exits 0, reports no change, and
  // leaves no CA directory behind.
  for (const char* no : std::initializer_list<const char*>{"no", "y", nullptr}) {
    auto declined = with_input("trust-install", no);
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->exit_status, 0);
    EXPECT_TRUE(declined->out.ends_with(
        "not installed \u2014 nothing was created and nothing changed.\n"));
    EXPECT_NE(::access(ca_dir.c_str(), F_OK), 0);
  }

  // Surrounding spaces and upper case are accepted in the confirming answer.
  auto installed = with_input("trust-install", " YES ");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->exit_status, 0) << installed->err;
  EXPECT_NE(installed->out.find("Chrome/Chromium (NSS): installed the root \u2014 done\n"
                                "Firefox (p1.default-esr): installed the root \u2014 done\n"
                                "the trusted mode is on from the next `up`.\n"),
            std::string::npos)
      << installed->out;
  std::size_t at = installed->out.find("root fingerprint: ");
  ASSERT_NE(at, std::string::npos);
  // The fingerprint is the 64 characters after the 18-character label "root fingerprint: ", and
  // the nickname searched for is built from its first 12.
  std::string fp = installed->out.substr(at + 18, 64);
  std::string nick = "veln local root " + fp.substr(0, 12);
  // The shared database under .pki/nssdb is created by the install itself. "C,," in certutil's
  // listing marks the entry as a trusted CA for SSL only.
  for (const std::string& db : {home->Path(".pki/nssdb"), profile}) {
    std::string list = listed(db);
    std::size_t entry = list.find(nick);
    ASSERT_NE(entry, std::string::npos) << db << list;
    EXPECT_NE(list.find("C,,", entry), std::string::npos) << list;
  }

  // trust-status runs with closed input, so it must finish without asking anything.
  auto status = with_input("trust-status", nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->out, "root fingerprint: " + fp + "\npermitted zones:  tarsk, veln\n"
                         "`trust-remove` takes it back out, no questions asked.\n");

  auto removed = with_input("trust-remove", nullptr);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->exit_status, 0) << removed->err;
  EXPECT_EQ(removed->out, "Chrome/Chromium (NSS): removed the root \u2014 done\n"
                          "Firefox (p1.default-esr): removed the root \u2014 done\n"
                          "removed \u2014 admin-zone sites now open in the warning-per-site "
                          "mode.\n");
  // Removal must take the nickname out of both databases and delete each file of the CA directory.
  for (const std::string& db : {home->Path(".pki/nssdb"), profile}) {
    EXPECT_EQ(listed(db).find(nick), std::string::npos) << db;
  }
  for (const char* f : {"root.crt", "root.key", "intermediate.crt", "intermediate.key", "ca.json"}) {
    EXPECT_NE(::access((ca_dir + "/" + f).c_str(), F_OK), 0) << f;
  }

  // Without the NSS tool on the search path every store is skipped and nothing is recorded.
  env[env.size() - 1] = "PATH=/nonexistent";
  auto skipped = with_input("trust-install", "yes");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->exit_status, 0) << skipped->err;
  EXPECT_NE(skipped->out.find("Chrome/Chromium (NSS): skipped \u2014 the NSS `certutil` tool was "
                              "not found (Debian/Ubuntu: libnss3-tools, Fedora: nss-tools). "
                              "Without it this store must be updated by hand\n"),
            std::string::npos)
      << skipped->out;
  EXPECT_TRUE(skipped->out.ends_with("no store took the certificate \u2014 the trusted mode stays "
                                     "off and veln sites keep opening with a certificate warning "
                                     "you can accept.\n"));
}

}  // namespace
