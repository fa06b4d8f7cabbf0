#pragma once
// The first-contact driver: turns a channel list into one verified bundle. Tiers are tried in
// ascending order, the channels of one tier side by side, and the first candidate that is signed
// by the right key (the pinned one, or the one a governance-signed snapshot attests), belongs to
// this identity, is still dialable and is newer than any bundle accepted before wins. It is then
// recorded in the state directory and its service notice adopted. When nothing is accepted, a
// displacement notice that came back is acted on; else the cached bundle is used when it still
// verifies; else the outcome says why.
//
// Runs on the caller's thread; only fetches run on other threads. Every state-file access, the
// acceptance test and the displacement check stay on the caller's thread. Fetch tasks are never
// cancelled: one still running when its tier is decided finishes on its own, keeping alive what
// it uses, and its result is dropped.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bundle/bundle.h"
#include "bundle/directory.h"
#include "config/config.h"
#include "firstcontact/channels.h"

namespace firstcontact {

// firstContact with the cache fallback allowed. `now` is Unix seconds, taken once by the caller.
base::Result<bundle::Bundle> FirstContact(const Channels& channels, const config::Client& client,
                                          std::int64_t now);

// The accepted bundle, or the outcome in this order of precedence: a persistence error (writing
// last_seen_v failed), a displacement (NewDisplacedError), the cached bundle (only with
// `cache_fallback`, and only when it still resolves, belongs to this identity, is dialable and
// its version equals last_seen_v; returned without error), ErrVersionUnsupported (some channel
// answered 426), and finally "all first-contact channels failed to deliver a verifying bundle"
// (with the fallback) or "no channel delivered a fresh bundle" (without). Configuration errors
// come before any traffic: "no first-contact channels configured", "invalid pinned signing key",
// "invalid governance key", and the read errors of last_seen_v and last_seen_epoch. Channel
// errors and refused candidates are never reported.
base::Result<bundle::Bundle> firstContact(const Channels& channels, std::int64_t now,
                                          bool cache_fallback, const config::Client& client);

// The distinct tiers of `channels`, ascending.
std::vector<int> tiersOf(const Channels& channels);
// The channels of `tier`, in list order.
Channels inTier(const Channels& channels, int tier);

struct GroupOutcome {
  bool accepted = false;
  bundle::Bundle bundle{};       // the accepted bundle
  std::string notice{};          // the first displacement notice text that came back, if any
  bool version_refused = false;  // some channel answered ErrVersionUnsupported
};

// The acceptance test of one candidate; called on the caller's thread only.
using AcceptFunc = std::function<bool(const bundle::Bundle&)>;

// Fetches the channels of one tier. One channel runs on the calling thread. Several run on a task
// each; their results are taken in arrival order and the first candidate that `accept` passes
// wins at once (later arrivals are not compared with it and are left unread).
GroupOutcome fetchGroup(const Channels& channels, const AcceptFunc& accept);

// The notice text of a displacement error (at any depth of wrapping); "" for any other error.
std::string displacedNotice(const base::Error& error);

// Acts on a displacement notice that came back from the channels. Nothing happens (no error) for
// an empty notice, one that does not verify with the pinned key (even when a governance key is
// in force), or one that does not displace this identity and install (the install id of
// install_settings.h) at `now` after the last displacement acted on. Otherwise the cached bundle
// is removed, last_displaced_at set to the notice's issue time (failures of both ignored), and
// NewDisplacedError with the notice text and its device limit returned.
base::Result<> actOnDisplacement(std::string_view notice, const bundle::PublicKey& pinned,
                                 const config::Client& client, std::int64_t now);

}  // namespace firstcontact
