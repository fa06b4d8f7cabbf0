#pragma once
// Runs programs for tests: with exactly the environment given, standard input from /dev/null,
// standard output and standard error captured, and a deadline after which the process is killed,
// so that a hanging program fails its test instead of stalling the suite.
// Thread-compatible: one Process object per thread.
#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fs/fs.h"
#include <sys/types.h>

namespace testing_support {

struct ProcessOutcome {
  int exit_status = -1;                  // the exit status when the process exited, else -1
  int signal = 0;                        // the signal that ended it, else 0
  bool timed_out = false;                // killed because the deadline passed
  std::string out;                       // everything written to standard output
  std::string err;                       // everything written to standard error
  std::chrono::milliseconds elapsed{0};  // from start to end
};

// A started program. Destroying a process that is still running kills it (SIGKILL) and reaps it.
class Process {
 public:
  // Starts `argv[0]` (a path, not looked up on PATH) with arguments `argv` and exactly `env`
  // ("NAME=value" entries) as its environment.
  static base::Result<Process> Start(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool Running();
  // Sends `signal` (e.g. SIGTERM) when the process is still running.
  void Signal(int signal);
  // Waits until the process ends, killing it once `deadline` (from now) has passed; then returns
  // its outcome with everything it wrote. Later calls return the same outcome.
  ProcessOutcome Wait(std::chrono::milliseconds deadline);
  // Everything written to standard error so far (e.g. to explain a server that did not start).
  std::string ErrSoFar() const;

 private:
  Process() = default;
  // Reaps without blocking; true once the process has ended.
  bool Reap();

  pid_t pid_ = -1;             // -1 once reaped, or when moved from
  platform::fs::TempDir dir_;  // holds the files standard output and error go to
  std::chrono::steady_clock::time_point started_{};
  ProcessOutcome outcome_{};
};

// Start, then Wait(deadline). A program that cannot be started is an error.
base::Result<ProcessOutcome> RunProcess(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env,
                                        std::chrono::milliseconds deadline);

}  // namespace testing_support
