/*
 * Tests the client command helpers: the bundle summary printer, the update-notice wording, bundle
 * export from the state directory's cache, and install-identity setup. The fixture gives each test
 * a fresh temporary directory and a newly generated Ed25519 key pair, and pins the public half in
 * the client settings. It also names a state directory inside the temporary directory.
 * Process-wide install settings are reset before and after every test, so one test's identity
 * cannot leak into the next. Helpers write signed notice files, capture summary output, and read
 * file contents and permission bits back for comparison.
 */
#include "clientflow/flows.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bundle/notice.h"
#include "firstcontact/install_settings.h"
#include "firstcontact/state.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include <sys/stat.h>

namespace clientflow {
namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTimeZone {
 public:
  // Saves any previous TZ before overwriting it, so the destructor can tell an unset variable
  // (empty optional) from one set to an empty string. tzset makes the C library reread TZ at once.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the old value if there was one and otherwise removes TZ. It then calls tzset again
  // so later time conversions in the process follow the restored zone.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Returns the file's contents, or the read error's message in angle brackets. A missing file then
// shows up as a readable mismatch in the EXPECT output instead of aborting the test.
std::string Read(const std::string& path) {
  auto text = fs::ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

// Keeps only the permission and special bits (for example 0700). It returns 0 when stat fails,
// which the tests read as "the path does not exist".
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class FlowsTest : public ::testing::Test {
 protected:
  // ASSERTs stop the test if the temporary directory or the key cannot be made. The public key is
  // stored base64-encoded in SigningPubkey so notices signed by StoreNotice verify against it. The
  // state directory is only named here, not created.
  void SetUp() override {
    auto dir = fs::TempDir::Create("veln-flows-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    auto pair = crypto::Ed25519Generate();
    ASSERT_TRUE(pair);
    keys_ = *pair;
    client_.ControlURL = "https://cp.example";
    client_.IdentityID = "id-1";
    client_.IdentitySecret = "s3cret";
    client_.SigningPubkey = crypto::Base64Encode(keys_.public_key);
    client_.StateDir = dir_.Path("state");
    // Install settings are process-wide. Clearing them here and in TearDown keeps ensureInstall's
    // mint-once behaviour from carrying over between tests.
    firstcontact::ResetInstallSettings();
  }
  void TearDown() override { firstcontact::ResetInstallSettings(); }

  // Stores a notice.json signed with the pinned key.
  void StoreNotice(const std::string& members) {
    // Signs the canonical payload of the notice without its sig member, then writes the same
    // members with sig appended. The signature therefore covers content that excludes the
    // signature itself.
    const std::string unsigned_notice = "{" + members + "}";
    auto payload = bundle::CanonicalNoticePayload(unsigned_notice);
    ASSERT_TRUE(payload);
    auto sig = crypto::Ed25519Sign(keys_.seed, *payload);
    ASSERT_TRUE(sig);
    // The state directory may not exist yet, so it is created with 0700 and the notice is written
    // with 0600.
    ASSERT_TRUE(fs::MkdirAll(client_.StateDir, 0700));
    ASSERT_TRUE(fs::WriteFile(firstcontact::noticeFile(client_.StateDir),
                              "{" + members + R"(,"sig":")" + crypto::Base64Encode(*sig) + "\"}",
                              0600));
  }

  // Feeds printSummary an empty input stream and captures both output streams. Any text on the
  // error stream fails the calling test, so each expected summary also asserts that nothing was
  // warned.
  std::string Summary(const bundle::Bundle& b) {
    std::istringstream in;
    std::ostringstream out, err;
    printSummary(client_, b, {in, out, err});
    EXPECT_EQ(err.str(), "");
    return out.str();
  }

  // dir_ owns the temporary directory for the whole test. The key pair and client settings are
  // rebuilt in every SetUp.
  fs::TempDir dir_;
  crypto::Ed25519KeyPair keys_{};
  config::Client client_;
};

TEST_F(FlowsTest, SummaryShowsTheExpiryInUtcWhateverTheLocalZone) {
  ScopedTimeZone tz("XST-14");  // fourteen hours east of UTC: local time would show 14:00
  // Exp is seconds since the Unix epoch. The expected line shows it in UTC with a trailing Z even
  // though the local zone is far east.
  bundle::Bundle b{.V = 7, .Exp = 1767225600, .IdentityID = "id-1"};
  b.Nodes = {{.ID = "edge-1", .Addr = "192.0.2.10", .Port = 443, .SNI = "a.example"},
             {.ID = "edge-2", .Addr = "2001:db8::1", .Port = 8443}};
  // A node without SNI still prints an empty sni= field, and an IPv6 address is joined to its port
  // without brackets.
  EXPECT_EQ(Summary(b),
            "control plane: https://cp.example (from your config)\n"
            "verified bundle v7 for id-1: 2 node(s), expires 2026-01-01 00:00:00Z\n"
            "  - edge-1  192.0.2.10:443  sni=a.example\n"
            "  - edge-2  2001:db8::1:8443  sni=\n");
}

TEST_F(FlowsTest, ExpiryIsRenderedForEverySixtyFourBitTime) {
  client_.ControlURL = "";  // no control-plane line: the summary is the bundle line alone
  const struct {
    std::int64_t exp;
    std::string text;
  } cases[] = {
      {0, "1970-01-01 00:00:00Z"},
      {-1, "1969-12-31 23:59:59Z"},
      {951782400, "2000-02-29 00:00:00Z"},
      {-62135596801, "0000-12-31 23:59:59Z"},
      {253402300800, "10000-01-01 00:00:00Z"},
      {67767976233532799, "2147483647-12-31 23:59:59Z"},
      {-67768040609740800, "-2147481748-01-01 00:00:00Z"},
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04 15:30:07Z"},
      {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27 08:29:52Z"},
  };
  // The cases take in the epoch, one second before it, a leap day, years below 1 and above 9999,
  // and both int64 extremes. The formatter must therefore handle negative and very long years. The
  // streamed exp names the failing input.
  for (const auto& c : cases) {
    bundle::Bundle b{.V = 1, .Exp = c.exp, .IdentityID = "id-1"};
    EXPECT_EQ(Summary(b), "verified bundle v1 for id-1: 0 node(s), expires " + c.text + "\n")
        << c.exp;
  }
}

TEST_F(FlowsTest, SummaryNamesADeliveredControlUrlAndKeepsTheConfiguredOneAsFallback) {
  StoreNotice(R"("control_url":"https://cp2.example/","issued_at":1700000000)");
  // Cuts the summary after its first newline, keeping that newline, so only the control-plane line
  // is compared.
  auto first_line = [this] {
    const std::string summary = Summary(bundle::Bundle{.V = 2, .IdentityID = "id-1"});
    return summary.substr(0, summary.find('\n') + 1);
  };
  // The delivered URL is shown without its trailing slash, and the configured URL is named as the
  // fallback.
  EXPECT_EQ(first_line(),
            "control plane: https://cp2.example (delivered by the control plane; "
            "https://cp.example stays as the fallback)\n");

  // The same URL as configured is not "delivered".
  StoreNotice(R"("control_url":"https://cp.example")");
  EXPECT_EQ(first_line(), "control plane: https://cp.example (from your config)\n");
}

// Severity and reason match exactly. An unknown reason drops the explanation, while capitalised
// words, like empty strings, fall back to the plain "available" wording.
TEST(UpdateLineTest, SeverityAndReasonWording) {
  const struct {
    const char* severity;
    const char* reason;
    const char* line;
  } cases[] = {
      {"critical", "security",
       "update strongly advised: version 0.14.0 — it fixes a security problem"},
      {"recommended", "protocol",
       "an update is available: version 0.14.0 — older versions are about to stop working"},
      {"recommended", "nodes",
       "an update is available: version 0.14.0 — older versions cannot use the current servers"},
      {"critical", "weather", "update strongly advised: version 0.14.0"},
      {"", "", "an update is available: version 0.14.0"},
      {"Critical", "Security", "an update is available: version 0.14.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updateLine(c.severity, "0.14.0", c.reason), c.line) << c.severity << c.reason;
  }
}

// With no cache file at all, the error tells the user to run up first.
TEST_F(FlowsTest, ExportWithoutACacheFails) {
  auto text = ExportBundle(client_);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "no bundle cached yet — connect at least once (run `up`), then export");
  // A cache that does not decode is no cache either.
  ASSERT_TRUE(fs::MkdirAll(client_.StateDir, 0700));
  // A truncated JSON cache must also make ExportBundle fail rather than export partial data.
  ASSERT_TRUE(fs::WriteFile(firstcontact::cacheFile(client_.StateDir), "{\"v\":", 0600));
  EXPECT_FALSE(ExportBundle(client_));
}

TEST_F(FlowsTest, ExportReserialisesTheCacheIndentedWithHtmlCharactersEscaped) {
  bundle::Bundle b{.V = 3, .Iat = 10, .Exp = 20, .IdentityID = "id-<1>&"};
  b.Nodes = {{.ID = "n1",
              .Transport = "trojan",
              .Addr = "192.0.2.1",
              .Port = 443,
              .SNI = "s",
              .Password = "p&w"}};
  // ServiceNoticeRaw is raw JSON that the export re-indents and escapes as a nested object, not as
  // a quoted string.
  b.ServiceNoticeRaw = R"({"reason":"a<b","issued_at":1})";
  ASSERT_TRUE(firstcontact::SaveCache(client_.StateDir, b));

  auto text = ExportBundle(client_);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({
  "v": 3,
  "iat": 10,
  "exp": 20,
  "identity_id": "id-\u003c1\u003e\u0026",
  "directory_epoch": 0,
  "nodes": [
    {
      "id": "n1",
      "transport": "trojan",
      "addr": "192.0.2.1",
      "port": 443,
      "uuid": "",
      "sni": "s",
      "pubkey": "",
      "short_id": "",
      "flow": "",
      "fingerprint": "",
      "password": "p\u0026w",
      "country": ""
    }
  ],
  "first_contact": {
    "next_dnstt_domains": null,
    "doh_resolvers": null,
    "snowflake": null
  },
  "service_notice": {
    "reason": "a\u003cb",
    "issued_at": 1
  },
  "sig": ""
})");
}

// The first call mints a 32-character id and creates missing parent directories as 0700. It writes
// install_id with a trailing newline at 0600 and leaves the token empty.
TEST_F(FlowsTest, EnsureInstallMintsOnceAndSetsTheLabelEveryTime) {
  client_.StateDir = dir_.Path("a/b/state");  // parents missing too
  ensureInstall(client_);
  firstcontact::InstallSettings s = firstcontact::GetInstallSettings();
  EXPECT_EQ(s.install_label, "Linux");
  ASSERT_EQ(s.install_id.size(), 32u);
  EXPECT_EQ(Read(fs::Join(client_.StateDir, "install_id")), s.install_id + "\n");
  EXPECT_EQ(ModeOf(client_.StateDir), 0700);
  EXPECT_EQ(ModeOf(dir_.Path("a")), 0700);
  EXPECT_EQ(ModeOf(fs::Join(client_.StateDir, "install_id")), 0600);
  EXPECT_EQ(s.install_token, "");

  // The callback saves into this state directory.
  ASSERT_TRUE(s.save_token);
  // The token is written exactly as given plus a newline, so its trailing space is kept on write,
  // unlike the trimming done on read.
  ASSERT_TRUE(s.save_token("tok-1 "));
  EXPECT_EQ(Read(fs::Join(client_.StateDir, "install_token")), "tok-1 \n");

  // A second call, even for another directory, changes nothing but the label.
  firstcontact::SetInstallLabel("other");
  config::Client elsewhere = client_;
  elsewhere.StateDir = dir_.Path("elsewhere");
  ensureInstall(elsewhere);
  firstcontact::InstallSettings again = firstcontact::GetInstallSettings();
  EXPECT_EQ(again.install_label, "Linux");
  EXPECT_EQ(again.install_id, s.install_id);
  // The second state directory is never touched, showing the id comes from the settings already
  // held rather than from a new mint.
  EXPECT_EQ(ModeOf(elsewhere.StateDir), 0);  // never created
}

// Stored files are trimmed on read: blank lines around the id and spaces around the token are
// dropped.
TEST_F(FlowsTest, EnsureInstallReadsTheStoredIdAndToken) {
  ASSERT_TRUE(fs::MkdirAll(client_.StateDir, 0755));
  ASSERT_TRUE(fs::WriteFile(fs::Join(client_.StateDir, "install_id"),
                            "\n0123456789ABCDEF0123456789ABCDEF\n\n", 0644));
  ASSERT_TRUE(fs::WriteFile(fs::Join(client_.StateDir, "install_token"), " tok-9 \n", 0600));
  ensureInstall(client_);
  firstcontact::InstallSettings s = firstcontact::GetInstallSettings();
  EXPECT_EQ(s.install_id, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(s.install_token, "tok-9");
  EXPECT_EQ(ModeOf(client_.StateDir), 0755);  // an existing directory keeps its mode
}

// When the id cannot be written, the call still sets the label and leaves the id empty instead of
// failing.
TEST_F(FlowsTest, EnsureInstallGoesOnWithoutAnIdWhenItCannotBeStored) {
  ASSERT_TRUE(fs::WriteFile(dir_.Path("file"), "", 0600));
  client_.StateDir = dir_.Path("file/state");  // a file where a directory must go
  ensureInstall(client_);
  firstcontact::InstallSettings s = firstcontact::GetInstallSettings();
  EXPECT_EQ(s.install_id, "");
  EXPECT_EQ(s.install_label, "Linux");

  // The next call tries again.
  client_.StateDir = dir_.Path("state");
  ensureInstall(client_);
  // Because no id was kept, the retry mints one and stores it in the new directory.
  EXPECT_EQ(firstcontact::GetInstallSettings().install_id.size(), 32u);
}

}  // namespace
}  // namespace clientflow
