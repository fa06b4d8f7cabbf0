#include "platform/fs/fs.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/scope_exit.h"
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::fs {
namespace {

// "op path: reason", with the operating system's reason in lower case as the rest of our
// messages are. ENOENT makes it an ErrNotExist.
base::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::system_category().message(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string message = std::string(op) + " " + std::string(path) + ": " + reason;
  if (err == ENOENT) return base::Error(ErrNotExist, std::move(message));
  return base::Error::Msg(std::move(message));
}

// Owns one descriptor. Close() reports the close error; the destructor ignores it (it only runs
// on paths that already fail).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Returns 0 or the errno of close(2). The descriptor is released either way: retrying a failed
  // close on Linux could close a descriptor another thread has just been given.
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of `data`; returns 0 or an errno.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress and no reason given: do not spin
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes, flushes and closes `fd`, naming `path` in errors.
base::Result<> FinishWrite(UniqueFd& fd, const std::string& path, std::string_view data) {
  if (int err = WriteAll(fd.get(), data)) return OsError("write", path, err);
  if (::fsync(fd.get()) != 0) return OsError("sync", path, errno);
  if (int err = fd.Close()) return OsError("close", path, err);
  return {};
}

// Removes a tree without following symbolic links. Directories are first opened up to 0700 so
// that a test which locked one down cannot make the removal fail. Best effort: errors are
// ignored, since there is nobody to report them to.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  if (DIR* dir = ::opendir(path.c_str())) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) RemoveTree(Join(path, name));
  }
  ::rmdir(path.c_str());
}

}  // namespace

base::Result<> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return OsError("mkdir", path, ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, ENOTDIR);
  }
  // Create each missing prefix in turn, from the top; a concurrent creator is not an error.
  std::size_t end = 0;
  while (end < path.size()) {
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    if (path[end - 1] == '/') continue;  // "//" or a leading "/": nothing to create
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir(2) applies the umask; the contract is the exact mode.
      if (::chmod(prefix.c_str(), mode) != 0) return OsError("chmod", prefix, errno);
      continue;
    }
    const int err = errno;
    if (err != EEXIST) return OsError("mkdir", prefix, err);
    if (::stat(prefix.c_str(), &st) != 0) return OsError("mkdir", prefix, errno);
    if (!S_ISDIR(st.st_mode)) return OsError("mkdir", prefix, ENOTDIR);
  }
  return {};
}

base::Result<> MkdirAllOwned(const std::string& path, mode_t mode) {
  if (base::Result<> r = MkdirAll(path, mode); !r) return r;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OsError("mkdir", path, errno);
  if (st.st_uid != ::geteuid()) {
    return base::Error::Msg("mkdir " + path + ": owned by another user");
  }
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", path, errno);
  std::string data;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

base::Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL tells a new file from an existing one, so that only a new file gets `mode`. The
  // bounded retry covers a file that disappears between the two opens.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL never follows a link; O_NOFOLLOW keeps the rewrite of an existing file from
    // following one planted in its place.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() >= 0) {
      if (::fchmod(fd.get(), mode) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return OsError("chmod", path, err);
      }
      return FinishWrite(fd, path, data);
    }
    if (errno != EEXIST) return OsError("open", path, errno);
    UniqueFd existing(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (existing.get() >= 0) return FinishWrite(existing, path, data);
    if (errno != ENOENT || attempt == 2) return OsError("open", path, errno);
  }
  return OsError("open", path, ENOENT);  // not reached: the loop returns on its last attempt
}

base::Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = Join(dir, "." + base + ".tmp-XXXXXX");
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", tmp, errno);

  base::ScopeExit remove_tmp([&tmp] { ::unlink(tmp.c_str()); });
  if (::fchmod(fd.get(), mode) != 0) return OsError("chmod", tmp, errno);
  if (base::Result<> r = FinishWrite(fd, tmp, data); !r) return r;
  // The temporary name is our own detail; the message names the file being replaced.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return OsError("replace", path, errno);
  remove_tmp.Dismiss();
  // The rename lives in the directory: without this a power loss can bring back the old file.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return OsError("sync", dir, errno);
  if (::fsync(dir_fd.get()) != 0) return OsError("sync", dir, errno);
  return {};
}

base::Result<> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return OsError("remove", path, errno);
  return {};
}

std::optional<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home);
  }
  return PasswdHomeDir();
}

std::optional<std::string> PasswdHomeDir() {
  std::vector<char> buf(16384);
  for (int attempt = 0; attempt < 4; ++attempt) {
    passwd pw;
    passwd* found = nullptr;
    const int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (err != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

base::Result<TempDir> TempDir::Create(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  const std::string parent = env != nullptr && env[0] != '\0' ? env : "/tmp";
  std::string path = Join(parent, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(path.data()) == nullptr) return OsError("mkdir", path, errno);
  TempDir dir(std::move(path));
  // mkdtemp(3) applies the umask to 0700; the contract is exactly 0700.
  if (::chmod(dir.path_.c_str(), 0700) != 0) return OsError("chmod", dir.path_, errno);
  return dir;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { Remove(); }

std::string TempDir::Path(std::string_view name) const { return Join(path_, name); }

void TempDir::Remove() {
  if (!path_.empty()) RemoveTree(path_);
  path_.clear();
}

}  // namespace platform::fs
