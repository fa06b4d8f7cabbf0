/*
 * Spawns a child with posix_spawn, sends its standard output and error to files in a private
 * temporary directory, and tracks it by pid until it is reaped. Running, Signal and Wait all go
 * through the non-blocking Reap; Wait adds polling, a SIGKILL at the deadline and the reading of
 * both files. A moved-from object holds pid -1, and an owner that lets go of a live child kills
 * and reaps it through Wait(0).
 */
#include "testing/process.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {
namespace {

// Wait sleeps this long between polls, so a child's end is noticed up to this late.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

std::string ReadOrEmpty(const std::string& path) {
  base::Result<std::string> text = platform::fs::ReadFile(path);
  return text ? std::move(*text) : std::string();
}

}  // namespace

base::Result<Process> Process::Start(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env) {
  if (argv.empty()) return base::Error::Msg("start process: no program given");
  base::Result<platform::fs::TempDir> dir = platform::fs::TempDir::Create("veln-proc-");
  if (!dir) return dir.error().Wrap("start " + argv[0]);
  Process p;
  p.dir_ = std::move(*dir);
  const std::string out_path = p.dir_.Path("out");
  const std::string err_path = p.dir_.Path("err");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Applied in the child before the program runs: descriptor 0 reads /dev/null, and 1 and 2 create
  // or truncate the out and err files with owner-only access.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  // The strings outlive the call, and each array ends with the null pointer posix_spawn needs; an
  // empty env gives the child no variables at all.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  p.started_ = std::chrono::steady_clock::now();
  // posix_spawn returns its error number rather than setting errno, hence strerror(rc).
  const int rc = posix_spawn(&p.pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    p.pid_ = -1;
    return base::Error::Msg("start " + argv[0] + ": " + std::strerror(rc));
  }
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      dir_(std::move(other.dir_)),
      started_(other.started_),
      outcome_(std::move(other.outcome_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // A live child held here is killed and reaped before it is replaced.
    if (pid_ > 0) Wait(std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, -1);
    dir_ = std::move(other.dir_);
    started_ = other.started_;
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0) Wait(std::chrono::milliseconds(0));
}

bool Process::Reap() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  // 0 means the child is still running; EINTR is treated the same way, so the next poll retries.
  if (r == 0 || (r < 0 && errno == EINTR)) return false;
  if (r == pid_) {
    if (WIFEXITED(status)) outcome_.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
  }
  // r < 0: the child is gone (reaped elsewhere); nothing more can be learnt about it.
  outcome_.elapsed = Since(started_);
  pid_ = -1;
  return true;
}

bool Process::Running() { return !Reap(); }

void Process::Signal(int signal) {
  if (!Reap()) ::kill(pid_, signal);
}

ProcessOutcome Process::Wait(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!Reap()) {
    if (std::chrono::steady_clock::now() >= end) {
      // Past the deadline the child gets SIGKILL and a blocking waitpid, and the outcome records
      // SIGKILL with exit_status left at -1. With a zero deadline this happens on the first poll
      // unless the child has already ended.
      outcome_.timed_out = true;
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      outcome_.signal = SIGKILL;
      outcome_.elapsed = Since(started_);
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (!dir_.path().empty()) {
    outcome_.out = ReadOrEmpty(dir_.Path("out"));
    outcome_.err = ReadOrEmpty(dir_.Path("err"));
  }
  return outcome_;
}

std::string Process::ErrSoFar() const {
  return dir_.path().empty() ? std::string() : ReadOrEmpty(dir_.Path("err"));
}

base::Result<ProcessOutcome> RunProcess(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env,
                                        std::chrono::milliseconds deadline) {
  base::Result<Process> p = Process::Start(argv, env);
  if (!p) return p.error();
  // The Process is destroyed after Wait has reaped it, so its destructor does nothing more.
  return p->Wait(deadline);
}

}  // namespace testing_support
