/*
 * Tests that the dispatcher refuses unknown words, that fetch and export-bundle hand back their
 * flows' errors unchanged and print nothing, and that SetVersion also updates the version first
 * contact reports.
 */
#include "clientflow/clientflow.h"

#include <sstream>

#include <gtest/gtest.h>

#include "firstcontact/client_version.h"
#include "firstcontact/install_settings.h"
#include "platform/fs/fs.h"

namespace clientflow {
namespace {

TEST(RunTest, UnknownWordsAreRefusedWithTheWordQuoted) {
  std::istringstream in;
  std::ostringstream out, err;
  const struct {
    std::string_view word;
    std::string_view quoted;
  } cases[] = {{"status", R"("status")"},
               {"UP", R"("UP")"},
               {"", R"("")"},
               {"fetc", R"("fetc")"},
               {"a\"b\n", R"("a\"b\n")"}};
  for (const auto& c : cases) {
    // A null driver factory is enough here, since no case reaches up.
    auto r = clientflow::Run(c.word, nullptr, config::Client{}, {in, out, err});
    ASSERT_FALSE(r) << c.word;
    EXPECT_EQ(r.error().message(),
              "unknown command " + std::string(c.quoted) +
                  " (use fetch|up|export-bundle|trust-install|trust-remove|trust-status)");
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST(RunTest, FetchAndExportReturnTheirErrorsUnchangedAndPrintNothing) {
  auto dir = platform::fs::TempDir::Create("veln-run-");
  ASSERT_TRUE(dir);
  config::Client client;
  client.ControlURL = "https://127.0.0.1:9";
  client.IdentityID = "id-1";
  client.IdentitySecret = "s3cret";
  // fetch's expected error comes from this unparsable pinned key.
  client.SigningPubkey = "not a key";
  // A fresh state directory holds no cache, which produces export-bundle's error.
  client.StateDir = dir->Path("state");
  const struct {
    std::string_view word;
    std::string_view error;
  } cases[] = {
      {"fetch", "invalid pinned signing key"},
      {"export-bundle", "no bundle cached yet — connect at least once (run `up`), then export"},
  };
  for (const auto& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    auto r = clientflow::Run(c.word, nullptr, client, {in, out, err});
    ASSERT_FALSE(r) << c.word;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  }
  // fetch fills process-wide install settings, so they are reset to keep them from reaching other
  // tests.
  firstcontact::ResetInstallSettings();
}

TEST(VersionTest, SetVersionSetsBothVersions) {
  SetVersion("1.2.3");
  EXPECT_EQ(Version(), "1.2.3");
  EXPECT_EQ(firstcontact::ClientVersion(), "1.2.3");
  // Ends on the empty input, which restores "0.13.0" in both places for the tests that follow.
  SetVersion("");
  EXPECT_EQ(Version(), "0.13.0");
  EXPECT_EQ(firstcontact::ClientVersion(), "0.13.0");
}

}  // namespace
}  // namespace clientflow
