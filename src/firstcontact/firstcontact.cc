#include "firstcontact/firstcontact.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "bundle/displacement.h"
#include "bundle/notice.h"
#include "bundle/verify.h"
#include "firstcontact/fetch.h"
#include "firstcontact/install_settings.h"
#include "firstcontact/notice.h"
#include "firstcontact/state.h"

namespace firstcontact {
namespace {

using FetchResult = base::Result<bundle::Bundle>;

// The results of one tier's fetch tasks. Each task delivers exactly one result and nothing is
// ever refused, so no task waits to deliver; the calling thread is the only consumer. Owned
// jointly by the consumer and every task (shared_ptr), because a task may deliver after its
// tier was decided and the consumer has gone.
class ResultQueue {
 public:
  void Push(FetchResult result) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(result));
    }
    ready_.notify_one();
  }

  // Blocks until a result has arrived; results come out in arrival order.
  FetchResult Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return !items_.empty(); });
    FetchResult result = std::move(items_.front());
    items_.pop_front();
    return result;
  }

 private:
  std::mutex mu_;  // guards items_
  std::condition_variable ready_;
  std::deque<FetchResult> items_;
};

// Runs channel->Fetch() on a detached thread of its own that delivers into `queue`. Nothing is
// cancelled and nothing waits for the thread: it holds its own references to the channel and the
// queue, so it may outlive the tier, first contact and its caller, and it never holds up the
// process's exit. A thread that cannot be started delivers that failure instead.
void StartFetch(std::shared_ptr<const Channel> channel, std::shared_ptr<ResultQueue> queue) {
  try {
    std::thread([channel, queue] { queue->Push(channel->Fetch()); }).detach();
  } catch (const std::system_error& e) {
    queue->Push(base::Error::Msg(std::string("start fetch task: ") + e.what()));
  }
}

// The values one run of first contact judges candidates by, and the slot in which the
// acceptance test records a failure to write last_seen_v.
struct Run {
  const config::Client& client;
  bundle::PublicKey pinned;
  std::optional<bundle::PublicKey> governance;
  std::int64_t last_seen;  // as read at the start; not raised during the run
  std::int64_t min_epoch;
  std::int64_t now;
  std::optional<base::Error> persist_error{};

  // Accepts and records a candidate; every refusal is silent.
  bool accept(const bundle::Bundle& candidate) {
    base::Result<bundle::SigningKey> key =
        bundle::ResolveSigningKey(pinned, governance, min_epoch, candidate);
    if (!key) return false;
    if (!bundle::BelongsTo(candidate, client.IdentityID)) return false;
    if (!bundle::VerifyDialable(candidate, key->key, now)) return false;
    if (candidate.V <= last_seen) return false;
    // last_seen_v guards against roll-back on the next run: without it stored, accepting would
    // let an older bundle in later, so a failure here stops first contact.
    if (base::Result<> saved = SaveLastSeen(client.StateDir, candidate.V); !saved) {
      if (!persist_error) persist_error = saved.error();
      return false;
    }
    if (key->epoch >= 0) (void)SaveLastSeenEpoch(client.StateDir, key->epoch);
    (void)SaveCache(client.StateDir, candidate);
    adoptNotice(client.StateDir, candidate.ServiceNoticeRaw, key->key);
    return true;
  }
};

}  // namespace

std::vector<int> tiersOf(const Channels& channels) {
  std::vector<int> tiers;
  for (const auto& channel : channels) {
    const int tier = channel->Tier();
    if (std::find(tiers.begin(), tiers.end(), tier) == tiers.end()) tiers.push_back(tier);
  }
  std::sort(tiers.begin(), tiers.end());
  return tiers;
}

Channels inTier(const Channels& channels, int tier) {
  Channels out;
  for (const auto& channel : channels) {
    if (channel->Tier() == tier) out.push_back(channel);
  }
  return out;
}

std::string displacedNotice(const base::Error& error) {
  const DisplacedError* displaced = AsDisplaced(error);
  return displaced != nullptr ? displaced->NoticeRaw : std::string();
}

GroupOutcome fetchGroup(const Channels& channels, const AcceptFunc& accept) {
  GroupOutcome out;
  auto failed = [&out](const base::Error& error) {
    if (error.Is(ErrVersionUnsupported)) out.version_refused = true;
    if (out.notice.empty()) out.notice = displacedNotice(error);
  };

  if (channels.size() == 1) {
    FetchResult result = channels.front()->Fetch();
    if (!result) {
      failed(result.error());
    } else if (accept(*result)) {
      out.accepted = true;
      out.bundle = std::move(*result);
    }
    return out;
  }

  auto queue = std::make_shared<ResultQueue>();
  for (const auto& channel : channels) StartFetch(channel, queue);
  for (std::size_t i = 0; i < channels.size(); ++i) {
    FetchResult result = queue->Pop();
    if (!result) {
      failed(result.error());
    } else if (accept(*result)) {
      out.accepted = true;
      out.bundle = std::move(*result);
      return out;
    }
  }
  return out;
}

base::Result<> actOnDisplacement(std::string_view notice, const bundle::PublicKey& pinned,
                                 const config::Client& client, std::int64_t now) {
  if (notice.empty()) return {};
  base::Result<bundle::ServiceNotice> verified = bundle::VerifyServiceNotice(notice, pinned);
  if (!verified) return {};
  const bundle::Displacement displacement =
      bundle::DisplacementFor(*verified, client.IdentityID, GetInstallSettings().install_id,
                              LoadLastDisplaced(client.StateDir), now);
  if (!displacement.displaced) return {};
  (void)ClearCache(client.StateDir);
  (void)SaveLastDisplaced(client.StateDir, displacement.issued_at);
  return NewDisplacedError({.NoticeRaw = std::string(notice), .Limit = displacement.device_limit});
}

base::Result<bundle::Bundle> firstContact(const Channels& channels, std::int64_t now,
                                          bool cache_fallback, const config::Client& client) {
  if (channels.empty()) return base::Error::Msg("no first-contact channels configured");
  const std::optional<bundle::PublicKey> pinned = bundle::PublicKeyFromBase64(client.SigningPubkey);
  if (!pinned) return base::Error::Msg("invalid pinned signing key");
  std::optional<bundle::PublicKey> governance;
  if (!client.GovernancePubkey.empty()) {
    governance = bundle::PublicKeyFromBase64(client.GovernancePubkey);
    if (!governance) return base::Error::Msg("invalid governance key");
  }
  const base::Result<std::int64_t> last_seen = LoadLastSeen(client.StateDir);
  if (!last_seen) return last_seen.error();
  const base::Result<std::int64_t> last_epoch = LoadLastSeenEpoch(client.StateDir);
  if (!last_epoch) return last_epoch.error();

  Run run{.client = client,
          .pinned = *pinned,
          .governance = governance,
          .last_seen = *last_seen,
          .min_epoch = std::max(client.GovernanceFloorEpoch, *last_epoch),
          .now = now};
  std::string notice;
  bool version_refused = false;
  for (const int tier : tiersOf(channels)) {
    GroupOutcome group = fetchGroup(inTier(channels, tier),
                                    [&run](const bundle::Bundle& b) { return run.accept(b); });
    if (run.persist_error) return *run.persist_error;
    if (notice.empty()) notice = std::move(group.notice);
    if (group.version_refused) version_refused = true;
    if (group.accepted) return std::move(group.bundle);
  }

  if (base::Result<> displaced = actOnDisplacement(notice, *pinned, client, now); !displaced) {
    return displaced.error();
  }
  if (cache_fallback) {
    CachedBundle cached = LoadCache(client.StateDir);
    if (cached.found) {
      base::Result<bundle::SigningKey> key =
          bundle::ResolveSigningKey(*pinned, governance, run.min_epoch, cached.bundle);
      if (key && bundle::BelongsTo(cached.bundle, client.IdentityID) &&
          bundle::VerifyCached(cached.bundle, key->key, now, *last_seen)) {
        return std::move(cached.bundle);
      }
    }
  }
  if (version_refused) return ErrVersionUnsupported;
  return base::Error::Msg(cache_fallback
                              ? "all first-contact channels failed to deliver a verifying bundle"
                              : "no channel delivered a fresh bundle");
}

base::Result<bundle::Bundle> FirstContact(const Channels& channels, const config::Client& client,
                                          std::int64_t now) {
  return firstContact(channels, now, true, client);
}

}  // namespace firstcontact
