#pragma once
// The small files first contact keeps in the state directory between runs: the last accepted
// bundle, the highest version and directory epoch seen, the last displacement acted on, the
// dismissed update version, and the out-of-band bundle file.
//
// Every writer creates the state directory (with missing parents, mode 0755) and writes its file
// whole with mode 0600. Missing files are normal: no cache, version/epoch -1, displacement 0,
// nothing dismissed.
// Thread-compatible: only the thread that runs first contact touches these files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bundle/bundle.h"

namespace firstcontact {

// Paths of the files, joined to the state directory.
std::string stateFile(std::string_view dir, std::string_view name);
std::string cacheFile(std::string_view dir);      // last_bundle.json
std::string noticeFile(std::string_view dir);     // notice.json
std::string epochFile(std::string_view dir);      // last_seen_epoch
std::string displacedFile(std::string_view dir);  // last_displaced_at
std::string dismissedFile(std::string_view dir);  // update-dismissed
std::string OobFile(std::string_view dir);        // oob_bundle.json

// The last accepted bundle, as compact record JSON without a trailing line feed. The file is
// replaced through a temporary file and a rename, so a failed or interrupted write keeps the
// previous cache whole (and always leaves mode 0600).
base::Result<> SaveCache(std::string_view dir, const bundle::Bundle& b);
// found = false (and the zero bundle) on any read or decode failure; no signature is checked.
struct CachedBundle {
  bundle::Bundle bundle;
  bool found = false;
};
CachedBundle LoadCache(std::string_view dir);
// Removes last_bundle.json; a missing file is success.
base::Result<> ClearCache(std::string_view dir);
// Reads any file holding one bundle in record JSON; nullopt on any failure.
std::optional<bundle::Bundle> readBundleFile(const std::string& path);

// last_seen_v / last_seen_epoch: -1 when missing or not a number; a read error other than a
// missing file (e.g. a directory in its place) is returned.
base::Result<std::int64_t> LoadLastSeen(std::string_view dir);
base::Result<> SaveLastSeen(std::string_view dir, std::int64_t v);
base::Result<std::int64_t> LoadLastSeenEpoch(std::string_view dir);
base::Result<> SaveLastSeenEpoch(std::string_view dir, std::int64_t epoch);

// last_displaced_at: 0 on any failure, unparsable or negative content.
std::int64_t LoadLastDisplaced(std::string_view dir);
base::Result<> SaveLastDisplaced(std::string_view dir, std::int64_t issued_at);

// The dismissed update version (update-dismissed, trimmed); "" on any failure.
std::string dismissed(std::string_view dir);

}  // namespace firstcontact
