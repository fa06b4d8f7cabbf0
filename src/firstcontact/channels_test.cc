/*
 * Tests the channel list that BuildChannels derives from a client config and a throwaway state
 * directory, the merged node list of bootstrapNodes, and OobChannel::Fetch. Each BuildChannels
 * case gets a fresh state directory, then may store a notice signed with the pinned key, write
 * oob_bundle.json or set VELN_OOB_BUNDLE. The resulting list is compared as "name:tier:where"
 * strings produced by Describe. VELN_OOB_BUNDLE is process-wide, so the fixture saves and restores
 * it through ScopedOobEnv and the case loop clears it after each case.
 */
#include "firstcontact/channels.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "bundle/notice.h"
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

constexpr std::string_view kControl = "https://control.example";
constexpr std::string_view kFront = "https://front.example";

// Every byte of the seed is `fill`, so TestKey(1) yields the same pair on each run.
crypto::Ed25519KeyPair TestKey(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return *crypto::Ed25519FromSeed(seed);
}

// A service notice naming `control_url`, signed with `key`, as raw JSON text.
std::string SignedNotice(const crypto::Ed25519KeyPair& key, const std::string& control_url) {
  // The signature is computed over the canonical payload of the notice as written so far
  // (control_url and issued_at), then added in base64 as the sig member.
  json::Value notice = json::Value::MakeObject();
  notice.Set("control_url", json::Value::String(control_url));
  notice.Set("issued_at", json::Value::Int(1700000000));
  const std::string payload = *bundle::CanonicalNoticePayload(json::Write(notice));
  notice.Set("sig",
             json::Value::String(crypto::Base64Encode(*crypto::Ed25519Sign(key.seed, payload))));
  return json::Write(notice);
}

// Restores VELN_OOB_BUNDLE when the test ends.
class ScopedOobEnv {
 public:
  // The saved value is taken before clearing, so each test starts with the variable unset whatever
  // the environment held.
  ScopedOobEnv() {
    if (const char* v = std::getenv(kName)) saved_ = v;
    ::unsetenv(kName);
  }
  ScopedOobEnv(const ScopedOobEnv&) = delete;
  ScopedOobEnv& operator=(const ScopedOobEnv&) = delete;
  // Puts back the value found at construction, or leaves the variable unset when there was none.
  ~ScopedOobEnv() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  // The final argument 1 makes setenv overwrite any current value.
  void Set(const std::string& value) { ::setenv(kName, value.c_str(), 1); }

 private:
  static constexpr const char* kName = "VELN_OOB_BUNDLE";
  std::optional<std::string> saved_;
};

// "name:tier:where", where is the URL of a direct channel and the file name of an oob channel.
std::vector<std::string> Describe(const Channels& channels) {
  std::vector<std::string> out;
  for (const auto& c : channels) {
    std::string where;
    // `where` stays empty for a channel that is neither direct nor oob, which is why the fronted
    // channel shows as "reality-front:2:".
    if (const auto* direct = dynamic_cast<const DirectChannel*>(c.get())) where = direct->url();
    if (const auto* oob = dynamic_cast<const OobChannel*>(c.get())) {
      where = oob->path().substr(oob->path().rfind('/') + 1);
    }
    out.push_back(c->Name() + ":" + std::to_string(c->Tier()) + ":" + where);
  }
  return out;
}

class BuildChannelsTest : public ::testing::Test {
 protected:
  // StateDir names a directory inside the temp dir that is not created here; StoreNotice and the
  // oob cases create it when they need it. SigningPubkey is the public half of pinned_, so notices
  // from SignedNotice(pinned_, ...) verify.
  void SetUp() override {
    base::Result<fs::TempDir> dir = fs::TempDir::Create("channels-test-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    client_.ControlURL = std::string(kControl);
    client_.IdentityID = "id-1";
    client_.IdentitySecret = "secret-1";
    client_.SigningPubkey = crypto::Base64Encode(pinned_.public_key);
    client_.StateDir = dir_.Path("state");
  }

  // An ASSERT inside this void helper ends only the helper, not the calling test.
  void StoreNotice(const std::string& control_url) {
    ASSERT_TRUE(fs::MkdirAll(client_.StateDir, 0755));
    ASSERT_TRUE(
        fs::WriteFile(noticeFile(client_.StateDir), SignedNotice(pinned_, control_url), 0600));
  }

  const crypto::Ed25519KeyPair pinned_ = TestKey(1);
  fs::TempDir dir_;
  config::Client client_;
  ScopedOobEnv oob_env_;
};

TEST_F(BuildChannelsTest, TiersAndOrder) {
  // Always fails; only whether a fetcher is passed matters, because no channel is fetched in this
  // test.
  const FrontFetcher fetcher = [](const std::string&, const std::string&, const std::string&,
                                  const std::vector<bundle::NodeEntry>&) {
    return base::Result<bundle::Bundle>(base::Error::Msg("unused"));
  };
  struct Case {
    std::string name{};
    std::string front_url{};
    std::string notice_url{};  // a stored verified notice naming this control URL
    std::string oob_env{};     // VELN_OOB_BUNDLE, relative to the state directory
    bool oob_file = false;     // oob_bundle.json exists in the state directory
    bool fetcher = false;
    std::vector<bundle::NodeEntry> bootstrap{};
    std::vector<std::string> want{};
  };
  const std::string control(kControl), front(kFront);
  // The third-URL case shows the delivered URL losing its trailing slash. Notices naming the
  // control or front URL add nothing. Both oob channels appear even when they name the same file.
  // A fetcher alone adds no "reality-front" channel, because there are no bootstrap nodes and no
  // cached bundle.
  const std::vector<Case> cases = {
      {.name = "nothing but the control URL", .want = {"direct:1:" + control}},
      {.name = "front URL",
       .front_url = front,
       .want = {"front:1:" + front, "direct:2:" + control}},
      {.name = "notice naming the control URL",
       .notice_url = control,
       .want = {"direct:1:" + control}},
      {.name = "notice naming the front URL",
       .front_url = front,
       .notice_url = front,
       .want = {"front:1:" + front, "direct:2:" + control}},
      {.name = "notice naming a third URL, validated",
       .front_url = front,
       .notice_url = "https://new.example/cp/",
       .want = {"delivered:0:https://new.example/cp", "front:1:" + front, "direct:2:" + control}},
      {.name = "oob variable naming a missing file",
       .oob_env = "missing.json",
       .want = {"direct:1:" + control, "oob:3:missing.json"}},
      {.name = "oob variable and oob_bundle.json, the same file",
       .oob_env = "oob_bundle.json",
       .oob_file = true,
       .want = {"direct:1:" + control, "oob:3:oob_bundle.json", "oob:3:oob_bundle.json"}},
      {.name = "oob_bundle.json alone",
       .oob_file = true,
       .want = {"direct:1:" + control, "oob:3:oob_bundle.json"}},
      {.name = "front fetcher without bootstrap nodes",
       .fetcher = true,
       .want = {"direct:1:" + control}},
      {.name = "front fetcher with bootstrap nodes",
       .front_url = front,
       .oob_env = "x.json",
       .fetcher = true,
       .bootstrap = {{.ID = "n1"}},
       .want = {"front:1:" + front, "direct:2:" + control, "reality-front:2:", "oob:3:x.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so a notice or oob file written by an earlier case is not seen.
    base::Result<fs::TempDir> dir = fs::TempDir::Create("channels-case-");
    ASSERT_TRUE(dir);
    client_.StateDir = dir->Path("state");
    client_.FrontURL = c.front_url;
    client_.BootstrapNodes = c.bootstrap;
    if (!c.notice_url.empty()) StoreNotice(c.notice_url);
    if (c.oob_file) {
      ASSERT_TRUE(fs::MkdirAll(client_.StateDir, 0755));
      ASSERT_TRUE(fs::WriteFile(OobFile(client_.StateDir), "{}", 0600));
    }
    // The variable holds a full path inside this case's state directory; Describe keeps only the
    // file name.
    if (!c.oob_env.empty()) oob_env_.Set(fs::Join(client_.StateDir, c.oob_env));

    // A default-constructed FrontFetcher stands for "no fetcher".
    EXPECT_EQ(Describe(BuildChannels(c.fetcher ? fetcher : FrontFetcher(), client_)), c.want);
    ::unsetenv("VELN_OOB_BUNDLE");
  }
}

// A front URL plus a notice naming a third URL gives three channels (delivered, front, direct).
// Each must be a DirectChannel carrying the identity and the client's HTTP timeout.
TEST_F(BuildChannelsTest, DirectChannelsCarryTheIdentityAndTheTimeLimit) {
  client_.FrontURL = std::string(kFront);
  client_.HTTPTimeout = 7s;
  StoreNotice("https://new.example");
  const Channels channels = BuildChannels(FrontFetcher(), client_);
  ASSERT_EQ(channels.size(), 3u);
  for (const auto& c : channels) {
    SCOPED_TRACE(c->Name());
    const auto* direct = dynamic_cast<const DirectChannel*>(c.get());
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->identity_id(), "id-1");
    EXPECT_EQ(direct->http().timeout, 7000ms);
  }
}

// The cached nodes come first, so for id "b" the cached entry wins and configured-b is dropped.
// Entries without an id are dropped from both sources, leaving a, b and c.
TEST_F(BuildChannelsTest, BootstrapNodesCachedFirstEachIdOnce) {
  const bundle::Bundle cached{.V = 1,
                              .Nodes = {{.ID = "a", .Addr = "cached-a"},
                                        {.ID = "b", .Addr = "cached-b"},
                                        {.ID = "", .Addr = "cached-no-id"}}};
  // The cached bundle is unsigned; bootstrapNodes takes its nodes without checking them.
  ASSERT_TRUE(SaveCache(client_.StateDir, cached));
  client_.BootstrapNodes = {
      {.ID = "b", .Addr = "configured-b"}, {.ID = "c", .Addr = "configured-c"}, {.Addr = "no-id"}};

  std::vector<std::string> addrs;
  for (const bundle::NodeEntry& n : bootstrapNodes(client_)) addrs.push_back(n.Addr);
  EXPECT_EQ(addrs, (std::vector<std::string>{"cached-a", "cached-b", "configured-c"}));

  // The fronted channel hands the fetcher the configured control URL, the identity and the
  // list, and returns what the fetcher returns.
  std::vector<std::string> seen;
  const FrontFetcher fetcher = [&seen](const std::string& url, const std::string& id,
                                       const std::string& secret,
                                       const std::vector<bundle::NodeEntry>& nodes) {
    seen = {url, id, secret, std::to_string(nodes.size())};
    return base::Result<bundle::Bundle>(bundle::Bundle{.V = 42});
  };
  // There is no front URL and no notice, so the list is direct then reality-front, and index 1 is
  // the fronted channel.
  const Channels channels = BuildChannels(fetcher, client_);
  ASSERT_EQ(channels.size(), 2u);
  base::Result<bundle::Bundle> b = channels[1]->Fetch();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->V, 42);
  // "3" is the size of the merged node list (a, b, c), not of the configured list.
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(kControl), "id-1", "secret-1", "3"}));
}

// A readable bundle file round-trips unchanged. A missing file, truncated JSON and a directory all
// fail alike, with ErrNotExist and its message.
TEST(OobChannelTest, FetchReadsTheFileOrFailsAsNotExisting) {
  base::Result<fs::TempDir> dir = fs::TempDir::Create("oob-test-");
  ASSERT_TRUE(dir);
  const bundle::Bundle b{.V = 9, .IdentityID = "id-1", .Sig = "c2ln"};
  ASSERT_TRUE(fs::WriteFile(dir->Path("good.json"), *bundle::EncodeBundle(b), 0600));
  ASSERT_TRUE(fs::WriteFile(dir->Path("corrupt.json"), "{\"v\":", 0600));
  ASSERT_TRUE(fs::MkdirAll(dir->Path("a-directory"), 0755));

  base::Result<bundle::Bundle> good = OobChannel(dir->Path("good.json")).Fetch();
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, b);
  for (const char* name : {"missing.json", "corrupt.json", "a-directory"}) {
    SCOPED_TRACE(name);
    base::Result<bundle::Bundle> r = OobChannel(dir->Path(name)).Fetch();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(fs::ErrNotExist));
    EXPECT_EQ(r.error().message(), "file does not exist");
  }
}

}  // namespace
}  // namespace firstcontact
