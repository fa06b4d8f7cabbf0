#include "clientflow/clientflow.h"

#include <gtest/gtest.h>

#include <sstream>

#include "firstcontact/client_version.h"

namespace clientflow {
namespace {

TEST(RunTest, UnknownWordsAreRefusedWithTheWordQuoted) {
  std::istringstream in;
  std::ostringstream out, err;
  const struct {
    std::string_view word;
    std::string_view quoted;
  } cases[] = {{"status", R"("status")"}, {"UP", R"("UP")"},     {"", R"("")"},
               {"fetc", R"("fetc")"},     {"a\"b\n", R"("a\"b\n")"}};
  for (const auto& c : cases) {
    auto r = clientflow::Run(c.word, nullptr, config::Client{}, {in, out, err});
    ASSERT_FALSE(r) << c.word;
    EXPECT_EQ(r.error().message(),
              "unknown command " + std::string(c.quoted) +
                  " (use fetch|up|export-bundle|trust-install|trust-remove|trust-status)");
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST(VersionTest, SetVersionSetsBothVersions) {
  SetVersion("1.2.3");
  EXPECT_EQ(Version(), "1.2.3");
  EXPECT_EQ(firstcontact::ClientVersion(), "1.2.3");
  SetVersion("");
  EXPECT_EQ(Version(), "0.13.0");
  EXPECT_EQ(firstcontact::ClientVersion(), "0.13.0");
}

}  // namespace
}  // namespace clientflow
