/*
 * Finds a program on $PATH and starts it with posix_spawn. Its standard output and standard error
 * are read together from one pipe until every writer has closed it or the deadline passes. The
 * child gets /dev/null as input, a process group of its own, an empty signal mask and default
 * handling of SIGPIPE, SIGINT and SIGTERM. On a deadline the whole group is killed with SIGKILL.
 * After reading ends the child is reaped, and its wait status becomes the result's error text.
 */
#include "platform/process/process.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::process {

namespace {

using base::Error;

// "killed", "terminated", "segmentation fault", ...
std::string SignalName(int sig) {
  // strsignal's description, lower-cased; the wording comes from the C library.
  std::string s = strsignal(sig);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links. S_ISREG rules out directories, which access(X_OK) alone would
  // pass.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  if (env == nullptr) return std::nullopt;
  for (std::string_view dir : base::Split(env, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string path = std::string(dir) + "/" + std::string(name);
    if (IsExecutableFile(path)) return path;
  }
  return std::nullopt;
}

Output Run(std::string_view program, const std::vector<std::string>& args,
           Clock::time_point deadline) {
  Output out;
  std::optional<std::string> path = LookPath(program);
  if (!path) {
    out.status =
        Error::Msg("exec: " + base::Quote(program) + ": executable file not found in $PATH");
    return out;
  }
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child. The descriptors made by dup2 onto 1 and 2 do not
  // carry the flag, so only those stay open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.status = Error::Msg("pipe: " + base::ErrnoText(errno));
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both streams share one write end, so their bytes interleave in the order they are written.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a deadline also ends whatever the program started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv[0] is the name as given, not the resolved path. The arguments are copied because argv
  // needs non-const char*.
  std::vector<char*> argv;
  std::string name(program);
  argv.push_back(name.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    out.status = Error::Msg("fork/exec " + *path + ": " + base::ErrnoText(rc));
    return out;
  }

  bool timed_out = false;
  char buf[4096];
  while (true) {
    // Time left, in milliseconds. Each poll waits at most 1000 ms, so the deadline is checked
    // again at least once a second.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    // A poll that times out goes back to the deadline check.
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed: the program (and its children) are done writing
    out.output.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  // A negative pid signals the whole process group, including descendants that may still hold the
  // pipe.
  if (timed_out) ::kill(-pid, SIGKILL);

  int status = 0;
  // The child is reaped in every case, including after a kill, and waitpid is retried when a
  // signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout takes precedence over the status the kill produced. A zero exit leaves status as
  // success.
  if (timed_out) {
    out.status = Error::Msg("timed out: deadline exceeded");
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.status = Error::Msg("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    out.status = Error::Msg("signal: " + SignalName(WTERMSIG(status)));
  }
  return out;
}

}  // namespace platform::process
