/*
 * Runs real programs (sh and printf) to check combined output, how exit codes and signals are
 * reported, that arguments pass without a shell, that a deadline kills a whole process group, and
 * LookPath's search rules. In turns a duration into a deadline measured from now.
 */
#include "platform/process/process.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"

namespace platform::process {
namespace {

Clock::time_point In(std::chrono::milliseconds d) { return Clock::now() + d; }

TEST(Process, CollectsBothStreamsAndReportsTheOutcome) {
  Output ok = process::Run("sh", {"-c", "echo out; echo err >&2"}, In(std::chrono::seconds(10)));
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.output, "out\nerr\n");

  Output failed = process::Run("sh", {"-c", "echo nope; exit 3"}, In(std::chrono::seconds(10)));
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "exit status 3");
  EXPECT_EQ(failed.output, "nope\n");

  // The shell kills itself with SIGKILL, so the status is a signal, reported by its lower-cased
  // name.
  Output killed = process::Run("sh", {"-c", "kill -9 $$"}, In(std::chrono::seconds(10)));
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.status.error().message(), "signal: killed");
}

TEST(Process, ArgumentsReachTheProgramAsTheyAre) {
  // Shell syntax and an empty last argument reach printf literally. The empty argument shows up as
  // a bare "|".
  Output out = process::Run("printf", {"%s|", "a b", "$(id)", "`x`;rm -rf /", ""},
                            In(std::chrono::seconds(10)));
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.output, "a b|$(id)|`x`;rm -rf /||");
}

TEST(Process, DeadlineEndsTheProgramAndWhatItStarted) {
  auto start = Clock::now();
  // The child keeps the pipe open; only killing the whole group ends the read.
  Output out =
      process::Run("sh", {"-c", "sleep 30 & sleep 30"}, In(std::chrono::milliseconds(300)));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "timed out: deadline exceeded");
  // Ending well before the 30-second sleeps shows that the read ended because of the group kill.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(Process, LookPathSearchesOnlyAbsoluteDirectories) {
  auto dir = fs::TempDir::Create();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(fs::WriteFile(dir->Path("veln-tool"), "#!/bin/sh\necho hi\n", 0755));
  ASSERT_TRUE(fs::WriteFile(dir->Path("not-exec"), "x", 0644));
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // PATH starts with a relative entry and an empty one, and both must be skipped before the
  // temporary directory is reached.
  setenv("PATH", ("relative::" + dir->path()).c_str(), 1);
  EXPECT_EQ(LookPath("veln-tool"), dir->Path("veln-tool"));
  EXPECT_FALSE(LookPath("not-exec"));
  EXPECT_FALSE(LookPath("no-such-tool-anywhere"));
  Output missing = process::Run("no-such-tool-anywhere", {}, In(std::chrono::seconds(1)));
  // PATH is restored before any ASSERT, since a failing ASSERT returns early and would leave it
  // changed.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(),
            "exec: \"no-such-tool-anywhere\": executable file not found in $PATH");
  EXPECT_EQ(LookPath(dir->Path("veln-tool")), dir->Path("veln-tool"));
}

}  // namespace
}  // namespace platform::process
