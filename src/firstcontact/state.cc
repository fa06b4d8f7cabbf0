#include "firstcontact/state.h"

#include <string>

#include "base/strings.h"
#include "platform/fs/fs.h"

namespace firstcontact {

namespace fs = platform::fs;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0600;

std::string LastSeenFile(std::string_view dir) { return stateFile(dir, "last_seen_v"); }

// Creates the state directory, then replaces `path` with the value. The replacement is atomic: a
// write cut short must not leave a shorter number behind (a truncated last_seen_v would read
// lower and let an older bundle back in).
base::Result<> SaveNumber(std::string_view dir, const std::string& path, std::int64_t value) {
  if (base::Result<> r = fs::MkdirAllOwned(std::string(dir), kDirMode); !r) return r;
  return fs::WriteFileAtomic(path, std::to_string(value), kFileMode);
}

// A missing file and content that is not a number both read as -1; any other read failure (a
// directory in the file's place, no permission) is returned, because treating an unreadable
// high-water mark as "never seen" would let an older bundle or snapshot back in.
base::Result<std::int64_t> LoadMark(const std::string& path) {
  base::Result<std::string> text = fs::ReadFile(path);
  if (!text) {
    if (text.error().Is(fs::ErrNotExist)) return std::int64_t{-1};
    return text.error();
  }
  return base::ParseInt64(base::TrimSpace(*text)).value_or(-1);
}

}  // namespace

std::string stateFile(std::string_view dir, std::string_view name) { return fs::Join(dir, name); }
std::string cacheFile(std::string_view dir) { return stateFile(dir, "last_bundle.json"); }
std::string epochFile(std::string_view dir) { return stateFile(dir, "last_seen_epoch"); }
std::string displacedFile(std::string_view dir) { return stateFile(dir, "last_displaced_at"); }
std::string OobFile(std::string_view dir) { return stateFile(dir, "oob_bundle.json"); }

base::Result<> SaveCache(std::string_view dir, const bundle::Bundle& b) {
  if (base::Result<> r = fs::MkdirAllOwned(std::string(dir), kDirMode); !r) return r;
  base::Result<std::string> text = bundle::EncodeBundle(b);
  if (!text) return text.error();
  // Replaced through a temporary file and a rename: an interrupted or failed write keeps the
  // previous cache whole instead of leaving a truncated one.
  return fs::WriteFileAtomic(cacheFile(dir), *text, kFileMode);
}

std::optional<bundle::Bundle> readBundleFile(const std::string& path) {
  base::Result<std::string> text = fs::ReadFile(path);
  if (!text) return std::nullopt;
  base::Result<bundle::Bundle> b = bundle::DecodeBundle(*text);
  if (!b) return std::nullopt;
  return std::move(*b);
}

CachedBundle LoadCache(std::string_view dir) {
  std::optional<bundle::Bundle> b = readBundleFile(cacheFile(dir));
  if (!b) return {};
  return {.bundle = std::move(*b), .found = true};
}

base::Result<> ClearCache(std::string_view dir) {
  base::Result<> r = fs::RemoveFile(cacheFile(dir));
  if (!r && r.error().Is(fs::ErrNotExist)) return {};
  return r;
}

base::Result<std::int64_t> LoadLastSeen(std::string_view dir) {
  return LoadMark(LastSeenFile(dir));
}

base::Result<> SaveLastSeen(std::string_view dir, std::int64_t v) {
  return SaveNumber(dir, LastSeenFile(dir), v);
}

base::Result<std::int64_t> LoadLastSeenEpoch(std::string_view dir) {
  return LoadMark(epochFile(dir));
}

base::Result<> SaveLastSeenEpoch(std::string_view dir, std::int64_t epoch) {
  return SaveNumber(dir, epochFile(dir), epoch);
}

std::int64_t LoadLastDisplaced(std::string_view dir) {
  base::Result<std::string> text = fs::ReadFile(displacedFile(dir));
  if (!text) return 0;
  const std::optional<std::int64_t> v = base::ParseInt64(base::TrimSpace(*text));
  if (!v || *v < 0) return 0;
  return *v;
}

base::Result<> SaveLastDisplaced(std::string_view dir, std::int64_t issued_at) {
  return SaveNumber(dir, displacedFile(dir), issued_at);
}

}  // namespace firstcontact
