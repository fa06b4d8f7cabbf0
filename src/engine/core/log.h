#pragma once
// The engine's log: a level filter and one destination (standard error, standard output or a
// file), shared by every component. A line reads
//   "ERROR[0003] outbound/urltest[auto]: probe node-1: i/o timeout"
// with the seconds since the logger was made on the console, the local time with its zone offset
// when `timestamp` is set, and no time at all in a file without `timestamp`. Each line is one
// write, so lines from several threads never interleave.
// Thread-safe.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace engine::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// "trace" ... "panic", and "warning" for kWarn; "" is kTrace. Other texts fail with
// "unknown log level: <text>".
base::Result<Level> ParseLevel(std::string_view text);
// "TRACE" ... "PANIC".
std::string_view LevelName(Level level);

struct LogSettings {
  bool disabled = false;
  std::string level;   // as ParseLevel reads it
  std::string output;  // "" or "stderr": standard error; "stdout"; anything else a file path
  bool timestamp = false;
};

class Logger {
 public:
  // Create phase: checks the level ("parse log level: unknown log level: verbose").
  static base::Result<std::shared_ptr<Logger>> Create(const LogSettings& settings);
  // A logger that writes nothing, for components built without one (tests, fuzzers).
  static std::shared_ptr<Logger> Discard();
  // Start phase: opens the output file (created 0600, appended to). Errors are the cause only
  // ("open /path: permission denied"); the engine adds "start logger".
  base::Result<void> Start();
  // Flushes and closes a file output; later lines are dropped.
  void Close();
  ~Logger();

  bool Enabled(Level level) const { return !disabled_ && level >= level_; }
  void Write(Level level, std::string_view component, std::string_view message);

 private:
  Logger() = default;

  bool disabled_ = false;
  Level level_ = Level::kTrace;
  std::string output_;
  bool timestamp_ = false;
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  std::FILE* file_ = nullptr;  // guarded by mu_; a file output after Start
  bool owns_file_ = false;
};

// A logger bound to one component's name ("outbound/urltest[auto]"). Cheap to copy; a default
// one (or one made with a null logger) drops every line.
class Scope {
 public:
  Scope() = default;
  Scope(std::shared_ptr<Logger> logger, std::string component)
      : logger_(std::move(logger)), component_(std::move(component)) {}

  bool Enabled(Level level) const { return logger_ && logger_->Enabled(level); }
  void Write(Level level, std::string_view message) const {
    if (Enabled(level)) logger_->Write(level, component_, message);
  }
  void Debug(std::string_view message) const { Write(Level::kDebug, message); }
  void Info(std::string_view message) const { Write(Level::kInfo, message); }
  void Warn(std::string_view message) const { Write(Level::kWarn, message); }
  void Error(std::string_view message) const { Write(Level::kError, message); }

  const std::shared_ptr<Logger>& logger() const { return logger_; }
  const std::string& component() const { return component_; }

 private:
  std::shared_ptr<Logger> logger_;
  std::string component_;
};

}  // namespace engine::log
