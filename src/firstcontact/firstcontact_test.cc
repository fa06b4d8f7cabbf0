/*
 * Drives first contact through fake channels that answer fixed results after set delays, against
 * real state files in a temporary directory, with bundles and notices signed by Ed25519 keys made
 * from fixed seeds. The fixture gives each test, and each table case via FreshStateDir, an empty
 * state directory and a client whose pinned key is pinned_, so no case sees state left by another.
 * Each test checks both what firstContact returns (bundle or exact error text) and which state
 * files it wrote: last_seen_v, last_seen_epoch, the cache, notice.json and last_displaced_at.
 */
#include "firstcontact/firstcontact.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "bundle/canonical.h"
#include "bundle/notice.h"
#include "firstcontact/fetch.h"
#include "firstcontact/install_settings.h"
#include "firstcontact/state.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace firstcontact {
namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
namespace json = platform::json;
using namespace std::chrono_literals;
using FetchResult = base::Result<bundle::Bundle>;

// Every call passes this fixed Unix-seconds value as `now`, and Signed dates bundles relative to
// it, so dialability checks never depend on the wall clock.
constexpr std::int64_t kNow = 1700000000;
// The text firstContact returns with the cache fallback on when nothing was accepted, no
// displacement applied, no cache verified and no channel refused the version.
constexpr std::string_view kGeneric =
    "all first-contact channels failed to deliver a verifying bundle";

// Every seed byte is `fill`, so the same fill always gives the same key pair and the fills 1 to 4
// used by the fixture give four distinct keys.
crypto::Ed25519KeyPair TestKey(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return *crypto::Ed25519FromSeed(seed);
}

// Base64 of the Ed25519 signature over `payload`, the form carried in the `sig` fields of bundles,
// notices and snapshots.
std::string Sign(const crypto::Ed25519KeyPair& key, std::string_view payload) {
  return crypto::Base64Encode(*crypto::Ed25519Sign(key.seed, payload));
}

// A channel of our own making: answers `result` after `delay` and counts its calls. `on_fetch`
// runs first, on the fetching thread.
class FakeChannel final : public Channel {
 public:
  FakeChannel(int tier, FetchResult result, std::chrono::milliseconds delay = 0ms,
              std::function<void()> on_fetch = nullptr)
      : tier_(tier), result_(std::move(result)), delay_(delay), on_fetch_(std::move(on_fetch)) {}

  // The call is counted before `on_fetch` and the delay, so calls() == 0 proves the channel was
  // never contacted at all; the counter is atomic because several channels of a tier are fetched
  // on threads of their own.
  FetchResult Fetch() const override {
    ++calls_;
    if (on_fetch_) on_fetch_();
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
    return result_;
  }
  std::string Name() const override { return "fake"; }
  int Tier() const override { return tier_; }

  int calls() const { return calls_.load(); }

 private:
  int tier_;
  FetchResult result_;
  std::chrono::milliseconds delay_;
  std::function<void()> on_fetch_;
  // Mutable because Fetch is const.
  mutable std::atomic<int> calls_{0};
};

// Shared so the same object can go into a Channels list while the test keeps a handle for reading
// calls().
std::shared_ptr<FakeChannel> Fake(int tier, FetchResult result,
                                  std::chrono::milliseconds delay = 0ms,
                                  std::function<void()> on_fetch = nullptr) {
  return std::make_shared<FakeChannel>(tier, std::move(result), delay, std::move(on_fetch));
}

// The members signed with `key`, as the raw text of a service notice.
std::string SignedNotice(const crypto::Ed25519KeyPair& key, json::Object members) {
  json::Value notice = json::Value::MakeObject(std::move(members));
  // The canonical payload is taken from the members without "sig", then the signature is added, so
  // the written text verifies against the signing key.
  const std::string payload = *bundle::CanonicalNoticePayload(json::Write(notice));
  notice.Set("sig", json::Value::String(Sign(key, payload)));
  return json::Write(notice);
}

std::string DisplacementNotice(const crypto::Ed25519KeyPair& key, const std::string& install,
                               std::int64_t issued_at) {
  // The identity is "id-1", matching the fixture's client; the device limit 3 is what
  // DisplacementActsOnceThenTheGenericMessage reads back, and `issued_at` decides whether the
  // notice is recent enough to act on.
  return SignedNotice(key, {{"action", json::Value::String("displaced")},
                            {"identity_id", json::Value::String("id-1")},
                            {"install_id", json::Value::String(install)},
                            {"device_limit", json::Value::Int(3)},
                            {"issued_at", json::Value::Int(issued_at)}});
}

// Real state files in a fresh directory (not yet created), a pinned key and, for the tests that
// want one, a governance key whose snapshots attest the rotated key.
class FirstContactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any install id a previous test set with SetInstallID; TearDown does the same
    // afterwards.
    ResetInstallSettings();
    FreshStateDir();
    client_.ControlURL = "https://control.example";
    client_.IdentityID = "id-1";
    client_.IdentitySecret = "secret-1";
    client_.SigningPubkey = crypto::Base64Encode(pinned_.public_key);
  }
  void TearDown() override { ResetInstallSettings(); }

  void FreshStateDir() {
    base::Result<fs::TempDir> dir = fs::TempDir::Create("firstcontact-test-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    // The state directory itself is not created here, which is why WriteState runs MkdirAll before
    // writing.
    client_.StateDir = dir_.Path("state");
  }
  void UseGovernance() { client_.GovernancePubkey = crypto::Base64Encode(governance_.public_key); }

  // A bundle of this identity at version `v`, issued `age` seconds ago, signed with `key`.
  static bundle::Bundle Signed(std::int64_t v, const crypto::Ed25519KeyPair& key,
                               std::string identity = "id-1", std::int64_t age = 60) {
    // Issued `age` seconds before kNow and expiring an hour after it; the default 60 keeps the
    // bundle dialable, while DialableWindow + 1 makes it undialable.
    bundle::Bundle b{.V = v,
                     .Iat = kNow - age,
                     .Exp = kNow + 3600,
                     .IdentityID = std::move(identity),
                     .Nodes = {{.ID = "n1", .Transport = "trojan", .Addr = "192.0.2.1"}}};
    // The signature covers the canonical payload taken before Sig is set.
    b.Sig = Sign(key, *bundle::CanonicalPayload(b));
    return b;
  }
  // `b` carrying a governance-signed snapshot of `epoch` that attests `attested`.
  bundle::Bundle WithSnapshot(bundle::Bundle b, std::int64_t epoch,
                              const crypto::Ed25519KeyPair& attested) const {
    bundle::DirectorySnapshot s{.ActiveSigningPubkeyB64 = crypto::Base64Encode(attested.public_key),
                                .Epoch = epoch};
    // Signed by governance_, so the snapshot attests `attested` only when a governance key is in
    // force.
    s.Sig = Sign(governance_, bundle::canonicalSnapshotPayload(s));
    b.DirectorySnapshot = s;
    return b;
  }

  void WriteState(std::string_view name, std::string_view content) {
    // Creates the state directory first, since FreshStateDir leaves it absent.
    ASSERT_TRUE(fs::MkdirAll(client_.StateDir, 0755));
    ASSERT_TRUE(fs::WriteFile(stateFile(client_.StateDir, name), content, 0600));
  }
  std::optional<std::string> ReadState(std::string_view name) const {
    // nullopt when the file cannot be read, which lets tests assert that a state file was never
    // written.
    base::Result<std::string> text = fs::ReadFile(stateFile(client_.StateDir, name));
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  // A cache that the fallback may use: the bundle and last_seen_v equal to its version.
  void StoreUsableCache(const bundle::Bundle& b) {
    // The fallback requires the cached bundle's version to equal last_seen_v, so both are written.
    ASSERT_TRUE(SaveCache(client_.StateDir, b));
    WriteState("last_seen_v", std::to_string(b.V));
  }

  const crypto::Ed25519KeyPair pinned_ = TestKey(1);
  const crypto::Ed25519KeyPair governance_ = TestKey(2);
  const crypto::Ed25519KeyPair rotated_ = TestKey(3);
  const crypto::Ed25519KeyPair other_ = TestKey(4);
  fs::TempDir dir_;
  config::Client client_;
};

// The fetched bundle is always V=5. Traced: last_seen 5 refuses it (5 <= 5); a cache of V=5 is
// then returned, a V=4 cache or one of id-2 is not; last_seen 4 accepts it, raising last_seen_v to
// "5" and overwriting the cache.
TEST_F(FirstContactTest, LastSeenVersionAndCacheFallback) {
  const bundle::Bundle fetched = Signed(5, pinned_);
  struct Case {
    std::string name;
    std::int64_t last_seen;
    std::optional<bundle::Bundle> cache;
    bool want_fetched;  // else: the cached bundle when `cache_used`, else the generic error
    bool cache_used;
    std::string want_last_seen;
  };
  const std::vector<Case> cases = {
      {"same version, no cache: refused", 5, std::nullopt, false, false, "5"},
      {"same version, cache of that version: cache used", 5, Signed(5, pinned_, "id-1", 120), false,
       true, "5"},
      {"same version, older cache: refused", 5, Signed(4, pinned_), false, false, "5"},
      {"same version, cache of another identity: refused", 5, Signed(5, pinned_, "id-2"), false,
       false, "5"},
      {"newer version: accepted and recorded", 4, Signed(4, pinned_), true, false, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStateDir();
    WriteState("last_seen_v", std::to_string(c.last_seen));
    if (c.cache) {
      ASSERT_TRUE(SaveCache(client_.StateDir, *c.cache));
    }

    base::Result<bundle::Bundle> r = FirstContact({Fake(1, fetched)}, client_, kNow);
    if (c.want_fetched || c.cache_used) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want_fetched ? fetched : *c.cache);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kGeneric);
    }
    EXPECT_EQ(ReadState("last_seen_v"), c.want_last_seen);
    const CachedBundle cached = LoadCache(client_.StateDir);
    // The cache exists only if acceptance wrote it or the case stored one beforehand; a refused
    // candidate never writes it.
    EXPECT_EQ(cached.found, c.want_fetched || c.cache.has_value());
    if (c.want_fetched) {
      EXPECT_EQ(cached.bundle, fetched);
    } else if (c.cache) {
      EXPECT_EQ(cached.bundle, *c.cache);  // nothing written
    }
  }
}

// `direct` comes first in the list, but tier 0 is tried before tier 1, and once tier 0 accepts,
// tier 1 is never fetched (calls stays 0). The accepted bundle's service notice lands verbatim in
// notice.json.
TEST_F(FirstContactTest, LowerTierWinsWithoutContactingTheNextAndItsNoticeIsAdopted) {
  bundle::Bundle b = Signed(5, pinned_);
  b.ServiceNoticeRaw = SignedNotice(pinned_, {{"control_url", json::Value::String("https://n")},
                                              {"issued_at", json::Value::Int(kNow)}});
  auto delivered = Fake(0, b);
  auto direct = Fake(1, Signed(6, pinned_));
  base::Result<bundle::Bundle> r = FirstContact({direct, delivered}, client_, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->V, 5);
  EXPECT_EQ(direct->calls(), 0);
  EXPECT_EQ(ReadState("last_seen_v"), "5");
  EXPECT_EQ(ReadState("notice.json"), b.ServiceNoticeRaw);
  EXPECT_EQ(ReadState("last_seen_epoch"), std::nullopt);  // no governance key in force
  EXPECT_EQ(LoadCache(client_.StateDir).bundle, b);
}

// The failure is wrapped as "direct", yet Is still finds ErrVersionUnsupported through it.
// Precedence traced: a refusal with a usable cache returns the cache; with the fallback off the
// refusal wins; a 429 gives the generic text, or the "fresh bundle" text without the fallback.
TEST_F(FirstContactTest, VersionRefusalRanksBelowTheCacheAndAboveTheGenericMessage) {
  struct Case {
    std::string name;
    bool refused;  // the tier-1 channel answers 426 (else 429)
    bool usable_cache;
    bool fallback;
    std::string want;  // "cache" or the error message
  };
  const std::string unsupported(ErrVersionUnsupported.text);
  const std::vector<Case> cases = {
      {"426, no cache", true, false, true, unsupported},
      {"426, usable cache", true, true, true, "cache"},
      {"426, fallback off", true, true, false, unsupported},
      {"429, no cache", false, false, true, std::string(kGeneric)},
      {"429, fallback off", false, true, false, "no channel delivered a fresh bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStateDir();
    const bundle::Bundle cache = Signed(5, pinned_);
    if (c.usable_cache) StoreUsableCache(cache);
    const base::Error failure =
        base::Error(c.refused ? ErrVersionUnsupported : ErrRateLimited).Wrap("direct");
    // A second channel reading a file that does not exist adds a second failure, so the list holds
    // two channels.
    const Channels channels = {Fake(1, failure),
                               std::make_shared<OobChannel>(dir_.Path("missing.json"))};

    base::Result<bundle::Bundle> r = firstContact(channels, kNow, c.fallback, client_);
    if (c.want == "cache") {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, cache);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(r.error().Is(ErrVersionUnsupported), c.refused);
    }
  }
}

// Both are tier 1 and last_seen_v is 5. The fast V=6 arrives at about 50 ms and is accepted even
// though the slow one carries V=9; elapsed under 1.5 s shows firstContact did not wait for the 2 s
// task.
TEST_F(FirstContactTest, FirstArrivalWinsAndALateTaskDelaysNothing) {
  WriteState("last_seen_v", "5");
  auto slow = Fake(1, Signed(9, pinned_), 2s);
  auto fast = Fake(1, Signed(6, pinned_), 50ms);
  const auto start = std::chrono::steady_clock::now();
  base::Result<bundle::Bundle> r = FirstContact({slow, fast}, client_, kNow);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->V, 6);
  EXPECT_EQ(ReadState("last_seen_v"), "6");
  EXPECT_LT(elapsed, 1500ms);
  // The slow task is still running; it keeps its channel and queue alive on its own, so the
  // test may end (and the fixture's directory go) without waiting for it.
}

// Arrival order is A (0 ms), B (150 ms), the version refusal (300 ms), then the bundle (450 ms).
// The notice is "A", the first to arrive, not the first in the list; the version flag and the
// single accept call show that every result was read although nothing was accepted.
TEST(FetchGroupTest, FailuresGiveTheFirstNoticeToArriveAndTheVersionFlag) {
  auto displaced = [](std::string notice) {
    return NewDisplacedError({.NoticeRaw = std::move(notice)}).Wrap("fetch");
  };
  int accept_calls = 0;
  const AcceptFunc refuse_all = [&accept_calls](const bundle::Bundle&) {
    ++accept_calls;
    return false;
  };
  const Channels channels = {Fake(1, displaced("B"), 150ms),
                             Fake(1, base::Error(ErrVersionUnsupported), 300ms),
                             Fake(1, bundle::Bundle{.V = 1}, 450ms), Fake(1, displaced("A"))};
  const GroupOutcome out = fetchGroup(channels, refuse_all);
  EXPECT_FALSE(out.accepted);
  EXPECT_EQ(out.notice, "A");
  EXPECT_TRUE(out.version_refused);
  EXPECT_EQ(accept_calls, 1);  // every result was taken before giving up

  // A single channel runs on the calling thread.
  std::thread::id ran_on;
  // `on_fetch` records which thread fetched, showing a lone channel runs on the caller's thread.
  const GroupOutcome single =
      fetchGroup({Fake(1, displaced("C"), 0ms, [&ran_on] { ran_on = std::this_thread::get_id(); })},
                 refuse_all);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(single.notice, "C");
  EXPECT_FALSE(single.version_refused);
}

TEST(TiersTest, DistinctAscendingAndChannelsInListOrder) {
  // Tiers 2, 0, 2, 1 give {0, 1, 2}, and tier 2 keeps a before c as in the list.
  auto a = Fake(2, base::Error::Msg("a"));
  auto b = Fake(0, base::Error::Msg("b"));
  auto c = Fake(2, base::Error::Msg("c"));
  auto d = Fake(1, base::Error::Msg("d"));
  const Channels channels = {a, b, c, d};
  EXPECT_EQ(tiersOf(channels), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(inTier(channels, 2), (Channels{a, c}));
  EXPECT_TRUE(inTier(channels, 3).empty());
}

// Every refusal yields only the generic message and writes neither last_seen_v nor the cache. With
// a governance key, a bundle signed by the pinned key is refused, both with no snapshot and with
// one attesting another key; a bundle signed by the attested key passes. Without one, the snapshot
// is ignored.
TEST_F(FirstContactTest, RefusedCandidatesAreSilent) {
  struct Case {
    std::string name;
    bool governance;
    bundle::Bundle candidate;
    bool want_accepted;
  };
  const std::vector<Case> cases = {
      {"another identity", false, Signed(6, pinned_, "id-2"), false},
      {"signed by another key", false, Signed(6, other_), false},
      {"no longer dialable", false, Signed(6, pinned_, "id-1", bundle::DialableWindow + 1), false},
      {"governance: pinned signature, snapshot attests another key", true,
       WithSnapshot(Signed(6, pinned_), 1, rotated_), false},
      {"governance: no snapshot", true, Signed(6, pinned_), false},
      {"governance: signed by the attested key", true,
       WithSnapshot(Signed(6, rotated_), 1, rotated_), true},
      {"no governance: snapshot ignored, pinned key decides", false,
       WithSnapshot(Signed(6, pinned_), 1, rotated_), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStateDir();
    // client_ persists across cases, so the governance key is cleared before each one.
    client_.GovernancePubkey.clear();
    if (c.governance) UseGovernance();
    base::Result<bundle::Bundle> r = FirstContact({Fake(1, c.candidate)}, client_, kNow);
    EXPECT_EQ(r.has_value(), c.want_accepted);
    if (!r) {
      EXPECT_EQ(r.error().message(), kGeneric);
    }
    EXPECT_EQ(ReadState("last_seen_v").has_value(), c.want_accepted);
    EXPECT_EQ(LoadCache(client_.StateDir).found, c.want_accepted);
  }
}

// The minimum epoch is the larger of the floor and the stored epoch. Traced: floor 3, stored 9
// gives 9, so epoch 8 is refused and 9 stays stored, 9 is accepted, and 10 is accepted and raises
// it to "10"; floor 3 with nothing stored refuses 2 and writes nothing; floor -1 accepts 0 and
// records "0".
TEST_F(FirstContactTest, GovernanceEpochsNeverRollBack) {
  struct Case {
    std::string name;
    std::int64_t floor;
    std::optional<std::int64_t> stored;  // last_seen_epoch
    std::int64_t candidate;
    bool want_accepted;
    std::optional<std::string> want_stored;
  };
  const std::vector<Case> cases = {
      {"below the stored epoch, above the floor", 3, 9, 8, false, "9"},
      {"equal to the stored epoch", 3, 9, 9, true, "9"},
      {"above the stored epoch", 3, 9, 10, true, "10"},
      {"below the floor, nothing stored", 3, std::nullopt, 2, false, std::nullopt},
      {"nothing seen, no floor", -1, std::nullopt, 0, true, "0"},
  };
  UseGovernance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStateDir();
    client_.GovernanceFloorEpoch = c.floor;
    if (c.stored) WriteState("last_seen_epoch", std::to_string(*c.stored));
    base::Result<bundle::Bundle> r = FirstContact(
        {Fake(1, WithSnapshot(Signed(6, rotated_), c.candidate, rotated_))}, client_, kNow);
    EXPECT_EQ(r.has_value(), c.want_accepted);
    EXPECT_EQ(ReadState("last_seen_epoch"), c.want_stored);
  }
}

// First run: tier 1 returns a notice for this install signed by the pinned key 10 s ago; tier 2 is
// rate limited. The displacement clears the cache, records the issue time and leaves last_seen_v
// at "5". Second run: the same notice is not after the recorded displacement and the cache is
// gone, so only the generic message is left.
TEST_F(FirstContactTest, DisplacementActsOnceThenTheGenericMessage) {
  SetInstallID("inst-1");
  StoreUsableCache(Signed(5, pinned_));
  const std::string notice = DisplacementNotice(pinned_, "inst-1", kNow - 10);
  const Channels channels = {Fake(1, NewDisplacedError({.NoticeRaw = notice})),
                             Fake(2, base::Error(ErrRateLimited))};

  base::Result<bundle::Bundle> first = FirstContact(channels, client_, kNow);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrDisplaced));
  EXPECT_EQ(first.error().message(), ErrDisplaced.text);
  const DisplacedError* displaced = AsDisplaced(first.error());
  ASSERT_NE(displaced, nullptr);
  EXPECT_EQ(displaced->NoticeRaw, notice);
  EXPECT_EQ(displaced->Limit, 3);
  EXPECT_FALSE(LoadCache(client_.StateDir).found);
  EXPECT_EQ(ReadState("last_displaced_at"), std::to_string(kNow - 10));
  EXPECT_EQ(ReadState("last_seen_v"), "5");

  base::Result<bundle::Bundle> second = FirstContact(channels, client_, kNow);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kGeneric);
}

// Each notice fails one condition: the signing key, the install, its age, or, with governance in
// force, a signature by the attested key instead of the pinned one. None is acted on, so the
// usable cache is returned and last_displaced_at never written.
TEST_F(FirstContactTest, DisplacementNoticesThatDoNotApplyFallThroughToTheCache) {
  SetInstallID("inst-1");
  struct Case {
    std::string name;
    bool governance;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"signed by another key", false, DisplacementNotice(other_, "inst-1", kNow - 10)},
      {"for another install", false, DisplacementNotice(pinned_, "inst-2", kNow - 10)},
      {"issued two hours ago", false, DisplacementNotice(pinned_, "inst-1", kNow - 7200)},
      {"governance: signed by the attested key, not the pinned one", true,
       DisplacementNotice(rotated_, "inst-1", kNow - 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStateDir();
    client_.GovernancePubkey.clear();
    if (c.governance) UseGovernance();
    const bundle::Bundle cache =
        c.governance ? WithSnapshot(Signed(5, rotated_), 1, rotated_) : Signed(5, pinned_);
    StoreUsableCache(cache);
    base::Result<bundle::Bundle> r =
        FirstContact({Fake(1, NewDisplacedError({.NoticeRaw = c.notice}))}, client_, kNow);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, cache);
    EXPECT_EQ(ReadState("last_displaced_at"), std::nullopt);
  }
}

TEST_F(FirstContactTest, ConfigurationErrorsComeBeforeAnyTraffic) {
  struct Case {
    std::string name;
    std::function<void(config::Client&)> setup;
    bool no_channels = false;
    std::string want{};  // empty: the read error of the state file that `setup` broke
  };
  const std::vector<Case> cases = {
      {"no channels", [](config::Client&) {}, true, "no first-contact channels configured"},
      {"pinned key not base64", [](config::Client& c) { c.SigningPubkey = "not a key"; }, false,
       "invalid pinned signing key"},
      {"governance key not base64", [](config::Client& c) { c.GovernancePubkey = "not base64!"; },
       false, "invalid governance key"},
      {"governance key of 31 bytes",
       [](config::Client& c) { c.GovernancePubkey = crypto::Base64Encode(std::string(31, 'k')); },
       false, "invalid governance key"},
      {"last_seen_v unreadable",
       [](config::Client& c) {
         // A directory at the state file's path makes its read fail.
         ASSERT_TRUE(fs::MkdirAll(stateFile(c.StateDir, "last_seen_v"), 0755));
       }},
      {"last_seen_epoch unreadable",
       [](config::Client& c) {
         ASSERT_TRUE(fs::MkdirAll(stateFile(c.StateDir, "last_seen_epoch"), 0755));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStateDir();
    // A copy, so `setup` changes this case only.
    config::Client client = client_;
    c.setup(client);
    auto channel = Fake(1, Signed(6, pinned_));
    base::Result<bundle::Bundle> r =
        FirstContact(c.no_channels ? Channels{} : Channels{channel}, client, kNow);
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      base::Result<std::int64_t> v = LoadLastSeen(client.StateDir);
      base::Result<std::int64_t> e = LoadLastSeenEpoch(client.StateDir);
      ASSERT_TRUE(!v || !e);
      // The expected text is that of last_seen_v when it fails, else that of last_seen_epoch, the
      // same order in which firstContact reads them.
      EXPECT_EQ(r.error().message(), (!v ? v : e).error().message());
    }
    // No configuration error lets any channel be fetched.
    EXPECT_EQ(channel->calls(), 0);
  }
}

TEST_F(FirstContactTest, FailureToRecordTheVersionStopsFirstContact) {
  // The candidate arrives, but last_seen_v can no longer be written (a directory took its place
  // after it was read).
  const std::string dir = client_.StateDir;
  // The lone tier-1 channel runs on the caller's thread, and `on_fetch` replaces last_seen_v with
  // a directory after firstContact has read it, so the write inside acceptance fails.
  auto breaking = Fake(1, Signed(6, pinned_), 0ms,
                       [dir] { ASSERT_TRUE(fs::MkdirAll(stateFile(dir, "last_seen_v"), 0755)); });
  auto next_tier = Fake(2, Signed(7, pinned_));

  base::Result<bundle::Bundle> r = FirstContact({breaking, next_tier}, client_, kNow);
  ASSERT_FALSE(r);
  // The expected text is produced by the same failing SaveLastSeen call on the broken directory.
  EXPECT_EQ(r.error().message(), SaveLastSeen(dir, 6).error().message());
  // The persistence error stops the run before tier 2, and the cache is never saved because that
  // write comes after last_seen_v.
  EXPECT_EQ(next_tier->calls(), 0);
  EXPECT_FALSE(LoadCache(dir).found);
}

}  // namespace
}  // namespace firstcontact
