/*
 * Checks level parsing and filtering, the exact error texts, the three line formats written to a
 * file, append behaviour and the mode of a new file.
 */
#include "engine/core/log.h"

#include <regex>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include <sys/stat.h>

namespace engine::log {
namespace {

// The defaults are console output, no timestamps and an enabled logger.
LogSettings Make(std::string level, std::string output = "", bool timestamp = false,
                 bool disabled = false) {
  LogSettings s;
  s.level = std::move(level);
  s.output = std::move(output);
  s.timestamp = timestamp;
  s.disabled = disabled;
  return s;
}

TEST(LogTest, LevelsParseAndFilter) {
  const struct {
    const char* text;
    Level level;
  } cases[] = {{"", Level::kTrace},      {"trace", Level::kTrace}, {"debug", Level::kDebug},
               {"info", Level::kInfo},   {"warn", Level::kWarn},   {"warning", Level::kWarn},
               {"error", Level::kError}, {"fatal", Level::kFatal}, {"panic", Level::kPanic}};
  for (const auto& c : cases) {
    base::Result<Level> level = ParseLevel(c.text);
    ASSERT_TRUE(level) << c.text;
    EXPECT_EQ(*level, c.level) << c.text;
  }
  // Matching is exact, so uppercase and a leading space are rejected, and Create's wrapped message
  // includes the text.
  for (const char* bad : {"verbose", "WARN", " info"}) {
    base::Result<std::shared_ptr<Logger>> logger = Logger::Create(Make(bad));
    ASSERT_FALSE(logger);
    EXPECT_EQ(logger.error().message(), std::string("parse log level: unknown log level: ") + bad);
  }
  base::Result<std::shared_ptr<Logger>> warn = Logger::Create(Make("warn"));
  ASSERT_TRUE(warn);
  EXPECT_FALSE((*warn)->Enabled(Level::kInfo));
  EXPECT_TRUE((*warn)->Enabled(Level::kError));
  // The disabled flag wins over the level, so not even kPanic passes.
  base::Result<std::shared_ptr<Logger>> off = Logger::Create(Make("", "", false, true));
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->Enabled(Level::kPanic));
}

// A file output is appended to, never truncated, created owner-only, and carries no time field
// unless timestamps are on.
TEST(LogTest, FileOutputAppendsWholeLines) {
  base::Result<platform::fs::TempDir> dir = platform::fs::TempDir::Create("log-test");
  ASSERT_TRUE(dir);
  const std::string path = dir->path() + "/engine.log";
  // The file already exists with earlier content and mode 0644, so the later check of the mode is
  // made on a different, new file.
  ASSERT_TRUE(platform::fs::WriteFile(path, "earlier line\n", 0600));
  ::chmod(path.c_str(), 0644);

  base::Result<std::shared_ptr<Logger>> plain = Logger::Create(Make("info", path));
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Start());
  Scope scope(*plain, "outbound/urltest[auto]");
  // kDebug is below the "info" threshold, so this line must not appear.
  scope.Debug("not written");
  scope.Error("probe node-1: i/o timeout");
  (*plain)->Close();

  // A second logger on the same path: the level "" lets every line through, and timestamp turns on
  // the local-time prefix.
  base::Result<std::shared_ptr<Logger>> stamped = Logger::Create(Make("", path, true));
  ASSERT_TRUE(stamped);
  ASSERT_TRUE((*stamped)->Start());
  Scope(*stamped, "router").Info("second");
  (*stamped)->Close();

  base::Result<std::string> text = platform::fs::ReadFile(path);
  ASSERT_TRUE(text);
  // The earlier line must survive, the untimestamped file line must have no time field, and the
  // stamped line must begin with an offset, a date and a time.
  const std::regex want(
      "earlier line\n"
      "ERROR outbound/urltest\\[auto\\]: probe node-1: i/o timeout\n"
      "[+-][0-9]{4} [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO router: second\n");
  EXPECT_TRUE(std::regex_match(*text, want)) << *text;

  // With the umask cleared, the new file keeps exactly the 0600 passed to open, so the assertion
  // checks the code's own mode.
  const mode_t old_umask = ::umask(0);
  base::Result<std::shared_ptr<Logger>> fresh = Logger::Create(Make("", dir->path() + "/new.log"));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->Start());
  struct stat st {};
  ASSERT_EQ(::stat((dir->path() + "/new.log").c_str(), &st), 0);
  ::umask(old_umask);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The parent directory does not exist, so open fails with ENOENT. The message is only the path and
// the cause.
TEST(LogTest, UnopenableFileIsAStartError) {
  base::Result<std::shared_ptr<Logger>> logger =
      Logger::Create(Make("", "/nonexistent-dir/engine.log"));
  ASSERT_TRUE(logger);
  base::Result<void> started = (*logger)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "open /nonexistent-dir/engine.log: no such file or directory");
}

}  // namespace
}  // namespace engine::log
