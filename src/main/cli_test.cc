// Runs the real veln-client binary and checks what a user sees: output streams and exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the binary with exactly `env` as its environment.
Outcome RunClient(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  char dir_template[] = "/tmp/veln-cli-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string out_path = dir + "/out", err_path = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<char*> argv{const_cast<char*>(VELN_CLIENT_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  Outcome o;
  if (posix_spawn(&pid, VELN_CLIENT_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  o.out = Slurp(out_path);
  o.err = Slurp(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(dir.c_str());
  return o;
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
    Outcome o = RunClient({}, env);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, kUsage);
    EXPECT_EQ(o.out, "");
  }
}

TEST(CliTest, MissingSettingWinsOverAnUnknownWord) {
  std::vector<std::string> env = FullSettings();
  env.erase(env.begin() + 1);  // VELN_IDENTITY_ID
  Outcome o = RunClient({"status"}, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: set VELN_IDENTITY_ID\n");
  EXPECT_EQ(o.out, "");
}

TEST(CliTest, UnknownWordsAreErrors) {
  for (std::string word : {"status", "UP", "Fetch", ""}) {
    Outcome o = RunClient({word, "extra"}, FullSettings());
    EXPECT_EQ(o.status, 1) << word;
    EXPECT_EQ(o.err, "error: unknown command \"" + word +
                         "\" (use fetch|up|export-bundle|trust-install|trust-remove|"
                         "trust-status)\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST(CliTest, TheSecretIsNeverPrinted) {
  for (std::string word : {"fetch", "up", "export-bundle", "trust-status", "nope"}) {
    Outcome o = RunClient({word}, FullSettings());
    EXPECT_EQ(o.out.find("secret-never-shown"), std::string::npos) << word;
    EXPECT_EQ(o.err.find("secret-never-shown"), std::string::npos) << word;
  }
}

}  // namespace
