/*
 * Tests the trusted-mode decisions: the enforcement layers per platform, then TrustedCA run
 * against a real state directory in a temporary directory. The fixture opens an authority with
 * OpenLocalCA and rewrites its ca.json to put it into each installation state. Every TrustedCA
 * call collects its notes in a fresh vector, so a test can check both the authority returned and
 * the exact explanation given. The consent tests fix the wording of the zone list and of the third
 * paragraph word for word.
 */
#include "altls/trust/trusted_mode.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace altls {
namespace {

namespace fs = platform::fs;

TEST(TrustedMode, PlatformsAndLayers) {
  EXPECT_EQ(NameConstraintEnforcement("linux").Layers(), 2);
  EXPECT_EQ(NameConstraintEnforcement("android").Layers(), 1);
  EXPECT_EQ(NameConstraintEnforcement("freebsd").Layers(), 0);
  EXPECT_TRUE(TrustedModeMeasured("windows"));
  EXPECT_FALSE(TrustedModeMeasured("plan9"));
  EXPECT_TRUE(SingleLayerOnly("android"));
  EXPECT_FALSE(SingleLayerOnly("darwin"));
}

class TrustedCATest : public ::testing::Test {
 protected:
  // Clears the notes first, so after each call notes_ holds only what that one TrustedCA call
  // reported.
  std::optional<LocalCA> Trusted(const std::vector<std::string>& zones, std::string_view os) {
    notes_.clear();
    return TrustedCA(dir_.path(), zones, os, [this](const std::string& l) { notes_.push_back(l); });
  }
  // Rewrites the installed_fingerprint field of the authority's ca.json directly. value_json is
  // raw JSON: a quoted string records a fingerprint and "null" records nothing. An authority must
  // already exist in dir_, because the file's content and the parse result are dereferenced
  // without a check.
  void SetInstalled(const std::string& value_json) {
    std::string path = fs::Join(dir_.Path("altls-ca"), "ca.json");
    auto doc = platform::json::Parse(*fs::ReadFile(path));
    doc->Set("installed_fingerprint", *platform::json::Parse(value_json));
    ASSERT_TRUE(fs::WriteFile(path, platform::json::Write(*doc), 0600));
  }

  // Each test gets its own state directory, which goes away with the fixture.
  fs::TempDir dir_ = std::move(*fs::TempDir::Create());
  std::vector<std::string> notes_;
};

TEST_F(TrustedCATest, NothingWithoutAnAuthorityOrOnUnmeasuredPlatforms) {
  EXPECT_FALSE(Trusted({"veln"}, "linux"));
  EXPECT_TRUE(notes_.empty());
  // ca.json is still absent after the call, which shows that TrustedCA did not create an
  // authority.
  EXPECT_FALSE(fs::ReadFile(fs::Join(dir_.Path("altls-ca"), "ca.json")));  // never creates one
  ASSERT_TRUE(OpenLocalCA(dir_.path(), {"veln"}));
  // An authority now exists, but freebsd has zero enforcement layers, so the result is still
  // nullopt. Unlike an existing authority that was never installed, this case gives no note.
  EXPECT_FALSE(Trusted({"veln"}, "freebsd"));
  EXPECT_TRUE(notes_.empty());
}

TEST_F(TrustedCATest, InstallationDecidesAndNotesExplain) {
  auto ca = OpenLocalCA(dir_.path(), {"veln"});
  ASSERT_TRUE(ca);
  std::string fp = ca->RootFingerprint();

  // Never installed.
  EXPECT_FALSE(Trusted({"veln"}, "linux"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_TRUE(notes_[0].starts_with("this device's certificate is not installed yet \u2014"));
  // The same uninstalled authority gives a different note on android: the single-layer wording
  // about importing the certificate.
  EXPECT_FALSE(Trusted({"veln"}, "android"));
  EXPECT_TRUE(notes_[0].starts_with("this device has a certificate that has not been imported"));

  // Installed elsewhere (another root recorded).
  SetInstalled("\"" + std::string(64, 'a') + "\"");
  EXPECT_FALSE(Trusted({"veln"}, "linux"));
  EXPECT_TRUE(notes_[0].starts_with("the admin-zone list changed, so this device has a new"));

  // Installed, with a dropped zone noted.
  SetInstalled("\"" + fp + "\"");
  // com is passed next to veln. The authority is still used with its original fingerprint, and the
  // only note reports that the public-suffix filter dropped com.
  auto used = Trusted({"veln", "com"}, "linux");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->RootFingerprint(), fp);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_TRUE(notes_[0].starts_with("public-suffix filter: dropped com"));

  // Nothing recorded at all: used as it is.
  SetInstalled("null");
  // A null record counts as usable and produces no note at all.
  EXPECT_TRUE(Trusted({"veln"}, "linux"));
  EXPECT_TRUE(notes_.empty());

  // Unusable: every zone is refused.
  EXPECT_FALSE(Trusted({"com"}, "linux"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_TRUE(notes_[0].starts_with("the trusted mode is set up but unusable (altls: refusing"));
  EXPECT_TRUE(notes_[0].ends_with(") \u2014 using passthrough"));
}

TEST(ConsentText, ZoneListAndParagraphs) {
  EXPECT_EQ(zoneList({"veln"}), "currently just .veln");
  // Blank and whitespace-only entries are dropped, spaces and a leading dot are trimmed, and the
  // last two zones are joined with "and".
  EXPECT_EQ(zoneList({" veln", "", ".second", "third"}), "currently .veln, .second and .third");
  EXPECT_EQ(zoneList({"  ", ""}), "");
  // Letter case is kept as given.
  EXPECT_EQ(zoneList({"A", "b"}), "currently .A and .b");

  auto paragraphs = InstallConsent({"veln", "tarsk"});
  ASSERT_EQ(paragraphs.size(), 4u);
  EXPECT_EQ(paragraphs[2],
            "It is restricted to veln names. The certificate carries a built-in list of the name "
            "groups it may vouch for \u2014 currently .veln and .tarsk \u2014 and your browser "
            "enforces that limit. It cannot be used for your bank, your email, or any other site.");
  // With no zones, the dashed zone clause disappears from the paragraph entirely instead of
  // leaving an empty list.
  EXPECT_EQ(InstallConsent({})[2],
            "It is restricted to veln names. The certificate carries a built-in list of the name "
            "groups it may vouch for and your browser enforces that limit. It cannot be used for "
            "your bank, your email, or any other site.");
}

}  // namespace
}  // namespace altls
