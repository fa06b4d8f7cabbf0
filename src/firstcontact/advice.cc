/*
 * Turns the stored service notice into update advice. verifiedNotice checks the notice against the
 * pinned and governance keys and the epoch floor. VersionAdviceFor compares it with the running
 * version. A recommended result is then dropped when update-dismissed names exactly its version.
 */
#include "firstcontact/advice.h"

#include <optional>
#include <string>

#include "base/strings.h"
#include "firstcontact/notice.h"
#include "firstcontact/state.h"
#include "platform/fs/fs.h"

namespace firstcontact {

std::string dismissedFile(std::string_view dir) { return stateFile(dir, "update-dismissed"); }

// A missing or unreadable file counts as empty. Surrounding whitespace is trimmed, so a file
// holding "0.14.0\n" matches the version 0.14.0.
std::string dismissed(std::string_view dir) {
  base::Result<std::string> text = platform::fs::ReadFile(dismissedFile(dir));
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

bundle::Advice UpdateAdviceFor(std::string_view dir, std::string_view running_version,
                               std::string_view pinned, std::string_view governance,
                               std::int64_t floor_epoch) {
  const std::optional<bundle::ServiceNotice> notice =
      verifiedNotice(dir, pinned, governance, floor_epoch);
  if (!notice) return {};
  bundle::Advice advice = bundle::VersionAdviceFor(running_version, *notice);
  // Only a recommended update can be silenced, and only for the very version text advised.
  if (advice.level == "recommended" && dismissed(dir) == advice.version) return {};
  return advice;
}

}  // namespace firstcontact
