#pragma once
// The cache file: what the engine keeps across restarts — each selector's choice made at run time
// and, with store_fakeip, the fake-IP pools (ranges, cursors, every name's address).
//
// The file is a journal of lines: a snapshot written whole when the engine starts and closes
// (to a temporary file renamed over the old one, so a crash never leaves half a snapshot), and
// single lines appended as a choice changes or an address is handed out. A later line overrides
// an earlier one. The engine holds the file for its whole life through an exclusive lock on a
// companion "<path>.lock"; a second engine waits for it a bounded time and then fails to start.
// A file that cannot be read back is deleted and started afresh. Files are owner-only (0600).
// Thread-safe.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "engine/core/log.h"
#include "engine/dns/fakeip.h"

namespace engine::dns {

inline constexpr std::chrono::seconds kCacheFileLockWait{10};

struct CacheData {
  std::map<std::string, std::string> selected;  // selector tag -> chosen member
  FakeIpState fakeip;
};

class CacheFile {
 public:
  // Opens (creating it when missing) and locks the file; "" means "cache.db" in the working
  // directory. Errors: "open cache file <path>: <cause>", "open cache file <path>: timeout
  // waiting for the lock held by another process".
  static base::Result<std::unique_ptr<CacheFile>> Open(
      std::string path, log::Scope log, std::chrono::milliseconds lock_wait = kCacheFileLockWait);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // What the file held when it was opened.
  const CacheData& loaded() const { return loaded_; }

  // Writes `data` whole in place of the file's contents (atomically), then appends go after it.
  base::Result<void> Rewrite(const CacheData& data);
  // Appends one change. Write failures are logged, not returned: losing a line loses only what
  // the next start would have restored.
  void AppendSelected(const std::string& selector, const std::string& member);
  void AppendFakeIp(bool v6, std::uint64_t offset, const std::string& name);

  // Releases the lock. Idempotent; the destructor calls it.
  void Close();

  const std::string& path() const { return path_; }

 private:
  CacheFile(std::string path, int lock_fd, log::Scope log)
      : path_(std::move(path)), lock_fd_(lock_fd), log_(std::move(log)) {}
  void Append(const std::string& line);

  std::string path_;
  int lock_fd_ = -1;
  log::Scope log_;
  CacheData loaded_;
  std::mutex mu_;  // guards append_fd_
  int append_fd_ = -1;
};

// The text form of a state (exposed for tests and the fuzzer) and its reading. Parse errors name
// the line ("line 3: ...").
std::string SerializeCacheData(const CacheData& data);
base::Result<CacheData> ParseCacheData(std::string_view text);

}  // namespace engine::dns
