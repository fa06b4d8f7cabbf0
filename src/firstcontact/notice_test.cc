#include "firstcontact/notice.h"

#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "firstcontact/state.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include <sys/stat.h>

namespace firstcontact {
namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;

crypto::Ed25519KeyPair TestKey(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return *crypto::Ed25519FromSeed(seed);
}

std::string B64(const crypto::Ed25519KeyPair& key) { return crypto::Base64Encode(key.public_key); }

// `body` is a notice without sig; returns it with a sig member signed over its payload.
std::string SignNotice(const crypto::Ed25519KeyPair& key, const std::string& body) {
  const std::string sig =
      crypto::Base64Encode(*crypto::Ed25519Sign(key.seed, *bundle::CanonicalNoticePayload(body)));
  return body.substr(0, body.rfind('}')) + R"(,"sig":")" + sig + "\"}";
}

// A cached bundle whose snapshot, signed by `governance`, attests `attested` at `epoch`.
bundle::Bundle BundleAttesting(const crypto::Ed25519KeyPair& governance,
                               const crypto::Ed25519KeyPair& attested, std::int64_t epoch) {
  bundle::DirectorySnapshot s{.ActiveSigningPubkeyB64 = B64(attested), .Epoch = epoch};
  s.Sig = crypto::Base64Encode(
      *crypto::Ed25519Sign(governance.seed, bundle::canonicalSnapshotPayload(s)));
  return bundle::Bundle{.V = 1, .IdentityID = "id-1", .DirectorySnapshot = s};
}

class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(0);
    base::Result<fs::TempDir> t = fs::TempDir::Create("veln-notice-");
    ASSERT_TRUE(t) << t.error().message();
    tmp_ = std::move(*t);
    dir_ = tmp_.path();
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string StoredNotice() {
    base::Result<std::string> r = fs::ReadFile(noticeFile(dir_));
    return r ? *r : "<unreadable>";
  }

  const crypto::Ed25519KeyPair pinned_ = TestKey(1);
  const crypto::Ed25519KeyPair governance_ = TestKey(2);
  const crypto::Ed25519KeyPair attested_ = TestKey(3);
  mode_t old_umask_ = 0;
  fs::TempDir tmp_;
  std::string dir_;
};

TEST_F(NoticeTest, AdoptStoresOnlyVerifyingNoticesByteForByte) {
  const std::string state = tmp_.Path("new/state");
  // Layout, member order, escapes and unknown members are kept: the signature covers them.
  const std::string first = SignNotice(
      pinned_, R"({ "issued_at" : 20, "control_url":"https://a.example/\u0078", "extra":[1.50] })");
  adoptNotice(state, first, pinned_.public_key);
  base::Result<std::string> stored = fs::ReadFile(noticeFile(state));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, first);
  struct stat st;
  ASSERT_EQ(::stat(noticeFile(state).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // No notice, or one that does not verify with the bundle's key, leaves the stored one alone.
  adoptNotice(state, "", pinned_.public_key);
  adoptNotice(state, SignNotice(attested_, R"({"issued_at":30})"), pinned_.public_key);
  adoptNotice(state, R"({"issued_at":30})", pinned_.public_key);
  adoptNotice(state, "{", pinned_.public_key);
  EXPECT_EQ(*fs::ReadFile(noticeFile(state)), first);

  // The latest adopted notice wins, whatever its issue time.
  const std::string older = SignNotice(pinned_, R"({"issued_at":10})");
  adoptNotice(state, older, pinned_.public_key);
  EXPECT_EQ(*fs::ReadFile(noticeFile(state)), older);

  // A refused notice does not even create the state directory.
  const std::string untouched = tmp_.Path("untouched");
  adoptNotice(untouched, SignNotice(attested_, R"({"issued_at":30})"), pinned_.public_key);
  EXPECT_NE(::stat(untouched.c_str(), &st), 0);
}

TEST_F(NoticeTest, TrustedNoticeKey) {
  const std::string pinned = B64(pinned_);
  const std::string governance = B64(governance_);
  auto key = [&](std::string_view p, std::string_view g, std::int64_t floor) {
    return trustedNoticeKey(dir_, p, g, floor);
  };

  EXPECT_FALSE(key("not base64", "", -1));
  EXPECT_FALSE(key("", governance, -1));
  EXPECT_EQ(key(pinned, "", -1), pinned_.public_key);
  // A governance key without a cached bundle: the pinned key.
  EXPECT_EQ(key(pinned, governance, -1), pinned_.public_key);

  ASSERT_TRUE(SaveCache(dir_, BundleAttesting(governance_, attested_, 5)));
  EXPECT_EQ(key(pinned, governance, -1), attested_.public_key);
  EXPECT_EQ(key(pinned, governance, 5), attested_.public_key);
  // The snapshot below the floor does not resolve: back to the pinned key.
  EXPECT_EQ(key(pinned, governance, 6), pinned_.public_key);
  // Only the floor counts here, not the epoch stored by first contact.
  ASSERT_TRUE(SaveLastSeenEpoch(dir_, 9));
  EXPECT_EQ(key(pinned, governance, -1), attested_.public_key);
  // Without a (decodable) governance key, the cached snapshot plays no part.
  EXPECT_EQ(key(pinned, "", -1), pinned_.public_key);
  EXPECT_EQ(key(pinned, "bm9wZQ==", -1), pinned_.public_key);
  // A snapshot signed by another governance key does not resolve.
  ASSERT_TRUE(SaveCache(dir_, BundleAttesting(pinned_, attested_, 5)));
  EXPECT_EQ(key(pinned, governance, -1), pinned_.public_key);
}

TEST_F(NoticeTest, VerifiedNoticeIsCheckedAgainOnEveryRead) {
  const std::string pinned = B64(pinned_);
  const std::string governance = B64(governance_);
  EXPECT_FALSE(verifiedNotice(dir_, pinned, "", -1));

  const std::string raw =
      SignNotice(attested_, R"({"control_url":"https://cp.example/","issued_at":7})");
  ASSERT_TRUE(fs::WriteFile(noticeFile(dir_), raw, 0600));
  // Signed by the attested key: verifies only once the cache's snapshot names that key.
  EXPECT_FALSE(verifiedNotice(dir_, pinned, governance, -1));
  ASSERT_TRUE(SaveCache(dir_, BundleAttesting(governance_, attested_, 5)));
  const std::optional<bundle::ServiceNotice> n = verifiedNotice(dir_, pinned, governance, -1);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ControlURL, "https://cp.example/");
  EXPECT_EQ(ControlURL(dir_, pinned, governance, -1), "https://cp.example");
  EXPECT_FALSE(verifiedNotice(dir_, pinned, "", -1));
  EXPECT_EQ(ControlURL(dir_, pinned, "", -1), "");

  // One byte changed inside a signed member.
  std::string edited = raw;
  edited[edited.find("cp.example")] = 'C';
  ASSERT_TRUE(fs::WriteFile(noticeFile(dir_), edited, 0600));
  EXPECT_FALSE(verifiedNotice(dir_, pinned, governance, -1));
  EXPECT_EQ(ControlURL(dir_, pinned, governance, -1), "");
  // Not deleted for failing: the client never removes notice.json.
  EXPECT_EQ(StoredNotice(), edited);
}

TEST(ValidControlURLTest, Cases) {
  const struct {
    const char* text;
    const char* want;  // "" when refused
  } cases[] = {
      // Plain http only to this machine.
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost", "http://localhost"},
      {"http://[::1]:9000/cp/", "http://[::1]:9000/cp"},
      {"HTTP://localhost/", "HTTP://localhost"},
      {"http://cp.example/", ""},
      {"http://127.0.0.2/", ""},
      {"http://localhost.example/", ""},
      {"http://[::2]/", ""},
      {"http://localhost@cp.example/", ""},
      {"http://cp.example\\@localhost/", ""},
      // https with any host; the text is kept but for white space and trailing slashes.
      {"https://cp.example.net", "https://cp.example.net"},
      {"  https://Cp.Example.NET:8443/Base//Path/ \n", "https://Cp.Example.NET:8443/Base//Path"},
      {"\thttps://cp.example/v1///\r\n", "https://cp.example/v1"},
      {"HtTpS://203.0.113.5/", "HtTpS://203.0.113.5"},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
      {"https://cp.example/a@b/%2F?x=1#frag", "https://cp.example/a@b/%2F?x=1#frag"},
      {"https://cp.example?x=/", "https://cp.example?x="},
      // No user information, a host, a known scheme.
      {"https://user:pw@cp.example/", ""},
      {"https://user@cp.example", ""},
      {"https://@cp.example", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"https://:443/", ""},
      {"ftp://cp.example/", ""},
      {"wss://cp.example/", ""},
      {"", ""},
      {" \t\n", ""},
      // Not a URL at all.
      {"cp.example", ""},
      {"//cp.example", ""},
      {"https:cp.example", ""},
      {"https:/cp.example", ""},
      {"1https://cp.example", ""},
      {"https://cp example/", ""},
      {"https://cp.example/a b", ""},
      {"https://cp.example/\x01", ""},
      {"https://cp.example/%zz", ""},
      {"https://cp.example/%4", ""},
      {"https://exa%6dple.com/", ""},
      {"https://[::1/", ""},
      {"https://[zz]/", ""},
      {"https://[::1]x/", ""},
      {"https://::1/", ""},
      {"https://cp.example:port/", ""},
      {"https://cp.example:65536/", ""},
      {"https://cp.example:443443/", ""},
      {"https://cp.example/#a#b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidControlURL(c.text), c.want) << base::Quote(c.text);
  }
}

TEST_F(NoticeTest, EffectiveControlURL) {
  const std::string pinned = B64(pinned_);
  const std::string configured = "https://configured.example";
  auto effective = [&] { return EffectiveControlURL(dir_, configured, pinned, "", -1); };
  auto store = [&](const std::string& control_url) {
    const std::string raw =
        SignNotice(pinned_, R"({"control_url":")" + control_url + R"(","issued_at":1})");
    ASSERT_TRUE(fs::WriteFile(noticeFile(dir_), raw, 0600));
  };

  EffectiveURL e = effective();
  EXPECT_EQ(e.url, configured);
  EXPECT_FALSE(e.delivered);

  store(" https://delivered.example/ ");
  e = effective();
  EXPECT_EQ(e.url, "https://delivered.example");
  EXPECT_TRUE(e.delivered);

  // The same address as configured is no delivered channel.
  store(configured + "/");
  e = effective();
  EXPECT_EQ(e.url, configured);
  EXPECT_FALSE(e.delivered);

  store("http://delivered.example");
  e = effective();
  EXPECT_EQ(e.url, configured);
  EXPECT_FALSE(e.delivered);

  // A pinned key that does not decode means no notice at all.
  store("https://delivered.example");
  e = EffectiveControlURL(dir_, configured, "junk", "", -1);
  EXPECT_EQ(e.url, configured);
  EXPECT_FALSE(e.delivered);
}

}  // namespace
}  // namespace firstcontact
