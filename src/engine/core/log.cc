/*
 * Turns log settings into a Logger, opens its destination, and writes formatted lines to it.
 * Create only checks the level, Start opens the destination, each Write formats a line and writes
 * it, and Close ends the output. Create and Discard give loggers shared through shared_ptr, and
 * Scope instances hold them. Write formats a line without holding the lock, then writes and
 * flushes it while holding mu_.
 */
#include "engine/core/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/error.h"
#include "base/strings.h"
#include <fcntl.h>
#include <unistd.h>

namespace engine::log {
namespace {

// The kind lets callers test for this failure; the message with the offending text is built
// separately in ParseLevel.
constexpr base::ErrorKind ErrUnknownLevel{"unknown log level"};

struct LevelEntry {
  std::string_view text;
  Level level;
};
// ParseLevel scans this table in order and needs an exact match, so case and spaces count: "WARN"
// and " info" fail. "warning" is a second spelling that also maps to kWarn.
constexpr LevelEntry kLevels[] = {
    {"trace", Level::kTrace}, {"debug", Level::kDebug},  {"info", Level::kInfo},
    {"warn", Level::kWarn},   {"warning", Level::kWarn}, {"error", Level::kError},
    {"fatal", Level::kFatal}, {"panic", Level::kPanic},
};

// Gives the zone offset, then the date and the time to the second, in local time. localtime_r is
// used because it writes into the caller's tm instead of shared storage.
std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

// Empty text means the lowest level, so every line passes the filter.
base::Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::kTrace;
  for (const LevelEntry& e : kLevels) {
    if (e.text == text) return e.level;
  }
  return base::Error(ErrUnknownLevel, "unknown log level: " + std::string(text));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
    case Level::kPanic:
      return "PANIC";
  }
  // Reached only for a value that is not one of the enumerators.
  return "TRACE";
}

// Only the level is checked here. The output is not touched until Start, so a path that cannot be
// opened does not fail Create.
base::Result<std::shared_ptr<Logger>> Logger::Create(const LogSettings& settings) {
  base::Result<Level> level = ParseLevel(settings.level);
  if (!level) return level.error().Wrap("parse log level");
  std::shared_ptr<Logger> logger(new Logger());
  logger->disabled_ = settings.disabled;
  logger->level_ = *level;
  logger->output_ = settings.output;
  logger->timestamp_ = settings.timestamp;
  return logger;
}

// Because disabled_ is set, Enabled is false for every level and Write returns before it formats
// anything.
std::shared_ptr<Logger> Logger::Discard() {
  std::shared_ptr<Logger> logger(new Logger());
  logger->disabled_ = true;
  return logger;
}

// A disabled logger, or one already started, returns success without doing anything, so calling
// Start twice is harmless.
base::Result<void> Logger::Start() {
  std::lock_guard lock(mu_);
  if (disabled_ || file_ != nullptr) return {};
  if (output_.empty() || output_ == "stderr") {
    file_ = stderr;
  } else if (output_ == "stdout") {
    file_ = stdout;
  } else {
    // Owner-only: lines name the sites the user visits and the nodes they use.
    const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      return base::Error::Msg(base::ErrnoText(errno)).Wrap("open " + output_);
    }
    // fdopen wraps the descriptor in a stdio stream. If it fails, nothing owns the descriptor yet,
    // so it is closed here.
    file_ = ::fdopen(fd, "a");
    if (file_ == nullptr) {
      ::close(fd);
      return base::Error::Msg(base::ErrnoText(errno)).Wrap("open " + output_);
    }
    // Close reads this to choose fclose for a file this logger opened, and only fflush for
    // standard error or standard output.
    owns_file_ = true;
  }
  return {};
}

// Sets disabled_, so Enabled is false afterwards and later lines stop before they reach file_. The
// destructor calls Close, so it may run more than once.
void Logger::Close() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) {
    if (owns_file_) {
      std::fclose(file_);
    } else {
      std::fflush(file_);
    }
  }
  file_ = nullptr;
  owns_file_ = false;
  disabled_ = true;
}

Logger::~Logger() { Close(); }

void Logger::Write(Level level, std::string_view component, std::string_view message) {
  if (!Enabled(level)) return;
  std::string line(LevelName(level));
  // When timestamp is off, console output gets "[0003]" right after the level name for 3 seconds
  // since creation, and a file gets no time field. %04lld pads to four digits and widens past 9999
  // seconds.
  const bool console = !owns_file_;
  if (timestamp_) {
    line = LocalTimestamp() + " " + line;
  } else if (console) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - created_)
                          .count();
    char field[32];
    std::snprintf(field, sizeof field, "[%04lld]", static_cast<long long>(secs));
    line += field;
  }
  line += ' ';
  line.append(component);
  line += ": ";
  line.append(message);
  line += '\n';
  std::lock_guard lock(mu_);
  std::FILE* out = file_;
  // file_ is null only when Start was never called. Console outputs fall back to their stream, and
  // a file path drops the line.
  if (out == nullptr) {
    // Not started (tests that skip Start): the console default.
    if (!output_.empty() && output_ != "stderr" && output_ != "stdout") return;
    out = output_ == "stdout" ? stdout : stderr;
  }
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace engine::log
