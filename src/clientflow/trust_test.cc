/*
 * Tests the trust commands against scripted trust stores and a real state directory. FakeStore
 * answers availability, install and remove with fixed results, records each call by nickname, and
 * can run a hook during install. The fixture makes a temporary directory and points the state
 * directory inside it without creating it. It runs trustInstall with a given answer as the whole
 * input. The cases cover the consent rule, the printed consent and results, root replacement on a
 * zone change, platforms without stores or measurement, a recording failure, and removal and
 * status.
 */
#include "clientflow/trust.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include <sys/stat.h>

namespace clientflow {
namespace {

namespace fs = platform::fs;

// A store that answers as scripted and records what it was asked.
class FakeStore final : public altls::TrustStore {
 public:
  // Install and Remove both return answer, so a store either succeeds or fails at everything it is
  // asked. on_install runs after the call is recorded.
  FakeStore(std::string name, bool usable, base::Result<> answer,
            std::function<void()> on_install = {})
      : name_(std::move(name)),
        usable_(usable),
        answer_(std::move(answer)),
        on_install_(std::move(on_install)) {}
  // An unusable store gives "not here", which shows up as the skipped detail.
  std::pair<bool, std::string> Available(const altls::Deadline&) override {
    return {usable_, usable_ ? "" : "not here"};
  }
  base::Result<> Install(const altls::Deadline&, std::string_view,
                         std::string_view nickname) override {
    calls.push_back("install " + std::string(nickname));
    if (on_install_) on_install_();
    return answer_;
  }
  std::string Name() const override { return name_; }
  base::Result<> Remove(const altls::Deadline&, X509*, std::string_view nickname) override {
    calls.push_back("remove " + std::string(nickname));
    return answer_;
  }
  // Public so a test can inspect it after ownership passes to the store list.
  std::vector<std::string> calls;

 private:
  std::string name_;
  bool usable_;
  base::Result<> answer_;
  std::function<void()> on_install_;
};

class TrustCommandTest : public ::testing::Test {
 protected:
  TrustCommandTest() { client_.StateDir = dir_.Path("state"); }

  // Runs trust-install with `answer` as the whole standard input.
  base::Result<> Install(std::string_view os, const std::string& answer,
                         const altls::TrustStores* stores) {
    std::istringstream in(answer);
    // Clears earlier output so each call's text stands alone.
    out_.str("");
    return trustInstall(os, in, out_, stores, client_);
  }
  bool AuthorityExists() const {
    struct stat st {};
    return ::stat(fs::Join(client_.StateDir, "altls-ca").c_str(), &st) == 0;
  }
  std::string Out() const { return out_.str(); }

  // The temporary directory is created at construction, and the dereference relies on Create
  // succeeding.
  fs::TempDir dir_ = std::move(*fs::TempDir::Create());
  config::Client client_;
  std::ostringstream out_;
};

TEST_F(TrustCommandTest, OnlyAYesInstalls) {
  // Each refused answer must leave no authority and not even the state directory, showing nothing
  // is touched before consent.
  for (std::string answer : {"y\n", "\n", "", "no\n", "yes please\n"}) {
    altls::TrustStores stores;
    ASSERT_TRUE(Install("linux", answer, &stores));
    EXPECT_TRUE(
        Out().ends_with("\nInstall the certificate? Type yes to agree: not installed \u2014 "
                        "nothing was created and nothing changed.\n"))
        << answer;
    EXPECT_FALSE(AuthorityExists()) << answer;
    struct stat st {};
    EXPECT_NE(::stat(client_.StateDir.c_str(), &st), 0) << answer;
  }
  // Case, surrounding whitespace and a missing newline are all accepted around yes.
  for (std::string answer : {"YES\n", "  yes \t\n", "yes"}) {
    altls::TrustStores stores;
    stores.push_back(std::make_unique<FakeStore>("S", true, base::Result<>{}));
    ASSERT_TRUE(Install("linux", answer, &stores));
    EXPECT_TRUE(AuthorityExists()) << answer;
    EXPECT_TRUE(Out().ends_with("the trusted mode is on from the next `up`.\n")) << answer;
  }
}

TEST_F(TrustCommandTest, InstallPrintsConsentAuthorityAndResults) {
  altls::TrustStores stores;
  stores.push_back(std::make_unique<FakeStore>("Good", true, base::Result<>{}));
  // One store of each kind gives done, skipped with its reason, and FAILED. A single success is
  // enough for the "on" message.
  stores.push_back(std::make_unique<FakeStore>("Absent", false, base::Result<>{}));
  stores.push_back(std::make_unique<FakeStore>("Broken", true, base::Error::Msg("exit status 1")));
  ASSERT_TRUE(Install("linux", "yes\n", &stores));
  auto ca = altls::LoadLocalCA(client_.StateDir);
  ASSERT_TRUE(ca && *ca);
  std::string text = Out();
  EXPECT_TRUE(text.starts_with(
      "To give veln sites an ordinary padlock, the app creates a small certificate authority on "
      "this device and asks to add it to your trust store.\n\nIt is generated on your device"));
  EXPECT_NE(text.find("\u2014 currently .veln and .tarsk \u2014"), std::string::npos);
  std::string tail = "Type yes to agree: root fingerprint: " + (*ca)->RootFingerprint() +
                     "\npermitted zones:  tarsk, veln\n"
                     "Good: installed the root \u2014 done\n"
                     "Absent: skipped \u2014 not here\n"
                     "Broken: FAILED \u2014 exit status 1\n"
                     "the trusted mode is on from the next `up`.\n";
  EXPECT_TRUE(text.ends_with(tail)) << text;
  // A recorded install clears NeedsInstall.
  EXPECT_FALSE((*ca)->NeedsInstall());
}

TEST_F(TrustCommandTest, ZoneChangeRemovesTheOldRootFirst) {
  // An authority for a single zone makes the default list a zone change, so install must first
  // remove the superseded root.
  auto old = altls::OpenLocalCA(client_.StateDir, {"veln"});
  ASSERT_TRUE(old);
  altls::TrustStores stores;
  // Removal succeeds; installation fails.
  class HalfStore final : public altls::TrustStore {
   public:
    std::pair<bool, std::string> Available(const altls::Deadline&) override { return {true, ""}; }
    base::Result<> Install(const altls::Deadline&, std::string_view, std::string_view) override {
      return base::Error::Msg("refused");
    }
    std::string Name() const override { return "Half"; }
    base::Result<> Remove(const altls::Deadline&, X509*, std::string_view) override { return {}; }
  };
  // HalfStore accepts removals and refuses installs, so the old root goes out but the new one
  // never goes in.
  stores.push_back(std::make_unique<HalfStore>());
  ASSERT_TRUE(Install("linux", "yes\n", &stores));
  EXPECT_TRUE(
      Out().ends_with("Half: removed the superseded root \u2014 done\n"
                      "Half: FAILED \u2014 refused\n"
                      "no store took the certificate \u2014 the trusted mode stays off and "
                      "veln sites keep opening with a certificate warning you can accept.\n"))
      << Out();
  auto ca = altls::LoadLocalCA(client_.StateDir);
  // With no store accepting it, the new authority stays marked as never installed.
  EXPECT_TRUE((*ca)->NeverInstalled());
}

TEST_F(TrustCommandTest, PlatformsWithoutStoresOrMeasurement) {
  // Install goes ahead here, but with null stores no store takes the root, so the authority exists
  // yet trusted mode stays off.
  ASSERT_TRUE(Install("android", "yes\n", nullptr));
  EXPECT_TRUE(AuthorityExists());
  EXPECT_TRUE(
      Out().ends_with("permitted zones:  tarsk, veln\nno store took the certificate "
                      "\u2014 the trusted mode stays off and veln sites keep opening with "
                      "a certificate warning you can accept.\n"))
      << Out();

  // A fresh directory keeps the earlier authority out of the plan9 checks.
  client_.StateDir = dir_.Path("other");
  // An unmeasured platform fails before the prompt even with yes, and creates nothing.
  auto refused = Install("plan9", "yes\n", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the trusted mode is not offered on plan9 yet (docs/alt-tls.md \u00a7"
            "5.2)");
  EXPECT_TRUE(Out().starts_with("The trusted certificate is not offered on this computer yet:"));
  EXPECT_FALSE(AuthorityExists());

  std::ostringstream status;
  // Status still succeeds there, printing the notice before the no-authority line.
  ASSERT_TRUE(trustStatus("plan9", status, client_));
  EXPECT_EQ(status.str(),
            "The trusted certificate is not offered on this computer yet: this platform has not "
            "been measured for the name-limit guarantee the certificate relies on. veln sites "
            "still open and the key check is exactly the same \u2014 the browser just shows its "
            "warning per site.\n"
            "no certificate authority on this device \u2014 admin-zone sites open in the "
            "warning-per-site mode. `trust-install` sets one up.\n");
}

TEST_F(TrustCommandTest, RecordingFailureIsReported) {
  std::string ca_json = fs::Join(fs::Join(client_.StateDir, "altls-ca"), "ca.json");
  altls::TrustStores stores;
  // The store "succeeds" and meanwhile makes ca.json impossible to replace.
  stores.push_back(std::make_unique<FakeStore>("S", true, base::Result<>{}, [&] {
    ASSERT_TRUE(fs::RemoveFile(ca_json));
    ASSERT_TRUE(fs::MkdirAll(fs::Join(ca_json, "blocker"), 0700));
  }));
  auto r = Install("linux", "yes\n", &stores);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("installed, but recording it failed: "))
      << r.error().message();
  // The store's result is printed before the recording error is returned.
  EXPECT_TRUE(Out().ends_with("S: installed the root \u2014 done\n"));
}

TEST_F(TrustCommandTest, RemoveAndStatus) {
  std::ostringstream out;
  // With no authority, remove succeeds and asks no store anything.
  ASSERT_TRUE(TrustRemove(out, nullptr, client_));
  EXPECT_EQ(out.str(), "nothing to remove \u2014 this device has no certificate authority.\n");

  auto ca = altls::OpenLocalCA(client_.StateDir, {"veln", "tarsk"});
  ASSERT_TRUE(ca);
  out.str("");
  ASSERT_TRUE(TrustStatus(out, client_));
  EXPECT_EQ(out.str(), "root fingerprint: " + ca->RootFingerprint() +
                           "\npermitted zones:  tarsk, veln\n"
                           "`trust-remove` takes it back out, no questions asked.\n");

  altls::TrustStores stores;
  // A raw pointer is kept after ownership passes to the list, so its calls can be checked after
  // TrustRemove.
  auto* failing = new FakeStore("Broken", true, base::Error::Msg("exit status 1"));
  stores.emplace_back(failing);
  out.str("");
  ASSERT_TRUE(TrustRemove(out, &stores, client_));
  // The store is asked once, by the nickname derived from the root fingerprint.
  EXPECT_EQ(failing->calls,
            (std::vector<std::string>{"remove " + altls::RootNickname(ca->RootFingerprint())}));
  // A failing store does not stop the authority from being removed.
  EXPECT_EQ(out.str(),
            "Broken: FAILED \u2014 exit status 1\n"
            "removed \u2014 admin-zone sites now open in the warning-per-site mode.\n");
  EXPECT_FALSE(*altls::LoadLocalCA(client_.StateDir));
  // Every authority file must be gone, not only the record.
  for (const char* f :
       {"root.crt", "root.key", "intermediate.crt", "intermediate.key", "ca.json"}) {
    EXPECT_FALSE(fs::ReadFile(fs::Join(fs::Join(client_.StateDir, "altls-ca"), f))) << f;
  }
}

}  // namespace
}  // namespace clientflow
