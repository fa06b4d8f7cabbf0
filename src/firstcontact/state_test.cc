#include "firstcontact/state.h"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "platform/fs/fs.h"
#include <sys/resource.h>
#include <sys/stat.h>

namespace firstcontact {
namespace {

namespace fs = platform::fs;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// With no umask, the modes on disk are exactly the modes the code asked for.
// Runs `body` while files may grow to at most `limit` bytes (as on a full disk): writes past it
// fail instead of raising SIGXFSZ. The old limit is restored afterwards.
template <typename F>
void WithFileSizeLimit(rlim_t limit, F body) {
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  base::ScopeExit restore([&] {
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
  });
  rlimit small = old_limit;
  small.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  body();
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(0);
    base::Result<fs::TempDir> t = fs::TempDir::Create("veln-state-");
    ASSERT_TRUE(t) << t.error().message();
    tmp_ = std::move(*t);
  }
  void TearDown() override { ::umask(old_umask_); }

  void Put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(fs::WriteFile(tmp_.Path(name), content, 0600));
  }
  std::string Get(const std::string& name) {
    base::Result<std::string> r = fs::ReadFile(tmp_.Path(name));
    return r ? *r : "<unreadable>";
  }

  mode_t old_umask_ = 0;
  fs::TempDir tmp_;
};

bundle::Bundle SampleBundle(std::int64_t v, int nodes = 1) {
  bundle::Bundle b{.V = v, .Iat = 1700000000, .IdentityID = "id-1", .Sig = "c2ln"};
  for (int i = 0; i < nodes; ++i) {
    b.Nodes.push_back({.ID = "edge" + std::to_string(i), .Addr = "192.0.2.1", .Port = 443});
  }
  b.ServiceNoticeRaw = R"({"reason":"security","sig":"x"})";
  return b;
}

TEST_F(StateTest, NothingStoredYet) {
  const std::string dir = tmp_.Path("missing/state");
  EXPECT_EQ(*LoadLastSeen(dir), -1);
  EXPECT_EQ(*LoadLastSeenEpoch(dir), -1);
  EXPECT_EQ(LoadLastDisplaced(dir), 0);
  EXPECT_FALSE(LoadCache(dir).found);
  EXPECT_TRUE(ClearCache(dir));
  EXPECT_EQ(dismissed(dir), "");
}

TEST_F(StateTest, WritersCreateTheDirectoryAndWriteWholeFiles) {
  const std::string dir = tmp_.Path("home/.veln");
  ASSERT_TRUE(SaveLastSeen(dir, 7));
  EXPECT_EQ(ModeOf(tmp_.Path("home")), 0755u);
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_EQ(Get("home/.veln/last_seen_v"), "7");  // one byte, no line feed

  ASSERT_TRUE(SaveLastSeenEpoch(dir, -3));
  ASSERT_TRUE(SaveLastDisplaced(dir, 1700000123));
  const bundle::Bundle b = SampleBundle(7);
  ASSERT_TRUE(SaveCache(dir, b));
  EXPECT_EQ(Get("home/.veln/last_seen_epoch"), "-3");
  EXPECT_EQ(Get("home/.veln/last_displaced_at"), "1700000123");
  EXPECT_EQ(Get("home/.veln/last_bundle.json"), *bundle::EncodeBundle(b));
  for (const char* name :
       {"last_seen_v", "last_seen_epoch", "last_displaced_at", "last_bundle.json"}) {
    EXPECT_EQ(ModeOf(fs::Join(dir, name)), 0600u) << name;
  }

  EXPECT_EQ(*LoadLastSeen(dir), 7);
  EXPECT_EQ(*LoadLastSeenEpoch(dir), -3);
  EXPECT_EQ(LoadLastDisplaced(dir), 1700000123);
  const CachedBundle cached = LoadCache(dir);
  ASSERT_TRUE(cached.found);
  EXPECT_EQ(cached.bundle, b);

  // A shorter value replaces a longer one whole.
  ASSERT_TRUE(SaveLastSeen(dir, 1234567));
  ASSERT_TRUE(SaveLastSeen(dir, 8));
  EXPECT_EQ(Get("home/.veln/last_seen_v"), "8");
}

TEST_F(StateTest, NumbersReadBack) {
  const struct {
    const char* content;
    std::int64_t seen;       // last_seen_v and last_seen_epoch
    std::int64_t displaced;  // last_displaced_at
  } cases[] = {
      {"42\n   ", 42, 42},
      {" \t-3\r\n", -3, 0},
      {"+5", 5, 5},
      {"-5", -5, 0},
      {"0", 0, 0},
      {"abc", -1, 0},
      {"4 2", -1, 0},
      {"42abc", -1, 0},
      {"", -1, 0},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", -1, 0},
  };
  const std::string dir = tmp_.path();
  for (const auto& c : cases) {
    Put("last_seen_v", c.content);
    Put("last_seen_epoch", c.content);
    Put("last_displaced_at", c.content);
    base::Result<std::int64_t> seen = LoadLastSeen(dir);
    base::Result<std::int64_t> epoch = LoadLastSeenEpoch(dir);
    ASSERT_TRUE(seen && epoch) << c.content;
    EXPECT_EQ(*seen, c.seen) << c.content;
    EXPECT_EQ(*epoch, c.seen) << c.content;
    EXPECT_EQ(LoadLastDisplaced(dir), c.displaced) << c.content;
  }
}

TEST_F(StateTest, UnreadableMarksAreErrors) {
  // A directory in a file's place is not "never seen": that would let an older bundle back in.
  const std::string dir = tmp_.path();
  for (const char* name : {"last_seen_v", "last_seen_epoch", "last_displaced_at"}) {
    ASSERT_TRUE(fs::MkdirAll(tmp_.Path(name), 0755));
  }
  base::Result<std::int64_t> seen = LoadLastSeen(dir);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().message(), "read " + tmp_.Path("last_seen_v") + ": is a directory");
  EXPECT_FALSE(LoadLastSeenEpoch(dir));
  EXPECT_EQ(LoadLastDisplaced(dir), 0);
  EXPECT_FALSE(SaveLastSeen(dir, 3));
}

TEST_F(StateTest, CorruptBundleFilesReadAsMissing) {
  const std::string dir = tmp_.path();
  for (const char* content : {"", "{", R"({"v":"7"})", "{} {}", "[]"}) {
    Put("last_bundle.json", content);
    EXPECT_FALSE(LoadCache(dir).found) << content;
    EXPECT_EQ(LoadCache(dir).bundle, bundle::Bundle{}) << content;
  }

  // The out-of-band file is read with the same reader; it is never written by us.
  EXPECT_FALSE(readBundleFile(OobFile(dir)));
  Put("oob_bundle.json", R"( {"v":3,"identity_id":"id-1","unknown":true} )");
  const std::optional<bundle::Bundle> oob = readBundleFile(OobFile(dir));
  ASSERT_TRUE(oob);
  EXPECT_EQ(oob->V, 3);
  EXPECT_EQ(oob->IdentityID, "id-1");
}

TEST_F(StateTest, FailedSaveCacheKeepsThePreviousCache) {
  const std::string dir = tmp_.path();
  const bundle::Bundle old_bundle = SampleBundle(4);
  ASSERT_TRUE(SaveCache(dir, old_bundle));
  const std::string old_text = Get("last_bundle.json");

  // A bundle that cannot be serialised is refused before anything is written.
  bundle::Bundle bad = SampleBundle(5);
  bad.ServiceNoticeRaw = "{not json";
  EXPECT_FALSE(SaveCache(dir, bad));
  EXPECT_EQ(Get("last_bundle.json"), old_text);

  // A write that fails part-way (here: the file-size limit, as on a full disk) must not leave a
  // truncated cache behind.
  const std::string big_text = *bundle::EncodeBundle(SampleBundle(5, 200));
  ASSERT_GT(big_text.size(), old_text.size() + 1024);
  WithFileSizeLimit(old_text.size() + 512,
                    [&] { EXPECT_FALSE(SaveCache(dir, SampleBundle(5, 200))); });

  EXPECT_EQ(Get("last_bundle.json"), old_text);
  const CachedBundle cached = LoadCache(dir);
  ASSERT_TRUE(cached.found);
  EXPECT_EQ(cached.bundle, old_bundle);
  EXPECT_EQ(ModeOf(cacheFile(dir)), 0600u);
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"last_bundle.json"});
}

TEST_F(StateTest, AFailedVersionWriteKeepsTheOldVersion) {
  const std::string dir = tmp_.path();
  ASSERT_TRUE(SaveLastSeen(dir, 7));
  // Room for one digit of "12345".
  WithFileSizeLimit(1, [&] { EXPECT_FALSE(SaveLastSeen(dir, 12345)); });
  EXPECT_EQ(*LoadLastSeen(dir), 7);
}

TEST_F(StateTest, ClearCache) {
  const std::string dir = tmp_.path();
  EXPECT_TRUE(ClearCache(dir));
  ASSERT_TRUE(SaveCache(dir, SampleBundle(1)));
  ASSERT_TRUE(ClearCache(dir));
  EXPECT_FALSE(LoadCache(dir).found);
  EXPECT_TRUE(ClearCache(dir));

  // Any failure but a missing file is reported.
  ASSERT_TRUE(fs::MkdirAll(cacheFile(dir), 0755));
  EXPECT_FALSE(ClearCache(dir));
}

TEST_F(StateTest, DismissedVersionIsTrimmed) {
  const std::string dir = tmp_.path();
  Put("update-dismissed", "0.14.0\n");
  EXPECT_EQ(dismissed(dir), "0.14.0");
  Put("update-dismissed", " \n");
  EXPECT_EQ(dismissed(dir), "");
}

}  // namespace
}  // namespace firstcontact
