#pragma once
// Whole-file reads and writes with exact modes, directories with modes, and temporary
// directories. Every failure is an error value whose message names the operation and the path
// and ends with the operating system's text, e.g. "open /x/y: permission denied".
// Thread-safe: functions share no state. They do not change the process umask.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include <sys/types.h>

namespace platform::fs {

// The kind of every error caused by a path (or one of its parents) that does not exist.
// Any other failure (permission, a directory where a file was expected, I/O) is not of this kind.
inline constexpr base::ErrorKind ErrNotExist{"file does not exist"};

// Creates `path` and every missing parent, each with exactly `mode` whatever the umask.
// Directories that already exist are fine and keep their mode; a non-directory anywhere on the
// path fails ("mkdir /a/f: not a directory").
base::Result<> MkdirAll(const std::string& path, mode_t mode);

// The whole content of the file. A missing file fails with ErrNotExist.
base::Result<std::string> ReadFile(const std::string& path);

// MkdirAll, then refuses a `path` that the effective user does not own: files are written there
// on the understanding that nobody else can swap them ("mkdir /a/b: owned by another user").
// `path` may be a symbolic link to a directory of ours.
base::Result<> MkdirAllOwned(const std::string& path, mode_t mode);

// Writes `data` as the whole content of `path`. A new file is created with exactly `mode`
// whatever the umask; an existing file is truncated and rewritten in place and keeps its mode and
// identity (no temporary file, no rename). A symbolic link at `path` is never followed: the
// write fails ("open /a/f: too many levels of symbolic links") and the link's target stays as it
// was. The data is flushed to the device (fsync) before success is reported; short writes, fsync
// and close failures are errors. A failure part-way may leave the file truncated or partly
// written.
base::Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces `path` atomically: the data goes to a temporary file in the same directory, which is
// flushed, given exactly `mode` and renamed over `path`; the directory is then flushed too, so
// that the new name survives a power loss. Readers see the old content or the new, never a
// mixture; the result always has `mode`, even when `path` existed. A symbolic link at `path` is
// replaced, never followed. The temporary file is removed on every failure path.
base::Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Removes a file (not a directory). A missing file fails with ErrNotExist.
base::Result<> RemoveFile(const std::string& path);

// The user's home directory: $HOME when set and not empty, else PasswdHomeDir().
std::optional<std::string> HomeDir();

// The password database's home directory for the real user id; nullopt when it has none.
std::optional<std::string> PasswdHomeDir();

// `dir` and `name` joined by exactly one "/". An empty side yields the other unchanged. No other
// cleaning is done ("." and ".." stay as given).
std::string Join(std::string_view dir, std::string_view name);

// A fresh directory with mode 0700 under $TMPDIR (or /tmp when unset or empty), removed with
// everything in it when the object is destroyed. Move-only. For tests and tools.
class TempDir {
 public:
  // `prefix` starts the directory's name; six random characters follow.
  static base::Result<TempDir> Create(std::string_view prefix = "veln-");

  TempDir() = default;  // holds nothing and removes nothing
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // Join(path(), name).
  std::string Path(std::string_view name) const;

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void Remove();

  std::string path_;  // empty when moved from or default-constructed
};

}  // namespace platform::fs
