#pragma once
// The steps that fetch, up and export-bundle share: obtaining a verified bundle through first
// contact, its summary, the wording of update advice, and the export of the cached bundle.
// Flows return errors and never print them; what they print goes to the streams they are given.
// Thread-compatible: called from the command's thread. ensureInstall and the loading functions
// touch process-wide install settings and the state directory.
#include <string>
#include <string_view>

#include "base/result.h"
#include "bundle/bundle.h"
#include "clientflow/clientflow.h"
#include "config/config.h"
#include "firstcontact/channels.h"

namespace clientflow {

// Fills first contact's process-wide install settings from the state directory: the label
// "Linux" on every call; the install id, the stored token and a callback that saves new tokens
// to this state directory once per process (later calls change nothing else). Minting the id
// creates the state directory with mode 0700. A failure to read or mint the id is swallowed: the
// fetch goes ahead without one, and the next run tries again.
void ensureInstall(const config::Client& client);

// ensureInstall, the channels of `client` (with a fronted channel only when `front` is given and
// there are bootstrap nodes), then first contact with the cache fallback at the current time. Its
// bundle or error is returned unchanged.
base::Result<bundle::Bundle> LoadVerifiedFront(const firstcontact::FrontFetcher& front,
                                               const config::Client& client);
// LoadVerifiedFront without a front fetcher: what the command line uses.
base::Result<bundle::Bundle> LoadVerified(const config::Client& client);

// Writes to io.out: "control plane: URL (note)" for the effective control URL (none when it is
// empty), "verified bundle vN for ID: K node(s), expires YYYY-MM-DD HH:MM:SSZ" with the expiry
// in UTC, and "  - id  addr:port  sni=S" per node in bundle order. Output errors are ignored.
void printSummary(const config::Client& client, const bundle::Bundle& bundle, Streams io);

// The one-line update advice: "update strongly advised: version V" for severity "critical",
// "an update is available: version V" otherwise, followed by the explanation of a known reason
// ("security", "protocol", "nodes") or nothing.
std::string updateLine(std::string_view severity, std::string_view version,
                       std::string_view reason);

// The cached bundle as its record JSON indented by two spaces, with "<", ">" and "&" escaped.
// Errors: "no bundle cached yet — connect at least once (run `up`), then export" when there is
// no readable cache; a serialisation error unchanged.
base::Result<std::string> ExportBundle(const config::Client& client);

}  // namespace clientflow
