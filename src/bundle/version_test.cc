/*
 * Table tests of the forms parseVersion accepts and refuses, of compareVersions across versions
 * written in different ways, and of how VersionAdviceFor picks between its critical and
 * recommended levels.
 */
#include "bundle/version.h"

#include <gtest/gtest.h>

namespace bundle {
namespace {

TEST(VersionTest, Parse) {
  const struct {
    const char* text;
    std::optional<std::array<std::int64_t, 3>> want;
  } cases[] = {
      {"0.13.0", std::array<std::int64_t, 3>{0, 13, 0}},
      {" v0.14 \n", std::array<std::int64_t, 3>{0, 14, 0}},
      {"v 1.2.3", std::array<std::int64_t, 3>{1, 2, 3}},
      {"+1.02.-0", std::array<std::int64_t, 3>{1, 2, 0}},
      {"9223372036854775807.0", std::array<std::int64_t, 3>{9223372036854775807, 0, 0}},
      {"1", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.x", std::nullopt},
      {"1.-2", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"V1.2", std::nullopt},
      {"1. 2", std::nullopt},
      {"1..2", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Version> v = parseVersion(c.text);
    // ASSERT rather than EXPECT, so that a wrong presence stops before *c.want is read.
    ASSERT_EQ(v.has_value(), c.want.has_value()) << c.text;
    if (v) {
      EXPECT_EQ((std::array<std::int64_t, 3>{v->major, v->minor, v->patch}), *c.want) << c.text;
    }
  }
  EXPECT_LT(compareVersions(*parseVersion("0.13.9"), *parseVersion("0.14")), 0);
  EXPECT_GT(compareVersions(*parseVersion("1.0.0"), *parseVersion("0.99.99")), 0);
  EXPECT_EQ(compareVersions(*parseVersion("v0.14"), *parseVersion("0.14.0")), 0);
}

TEST(VersionTest, Advice) {
  const struct {
    const char* running;
    const char* critical;
    const char* recommended;
    const char* level;
    const char* version;
  } cases[] = {
      {"0.13.0", "", "0.14.0", "recommended", "0.14.0"},
      {"v0.14.0", "", "0.14.0", "", ""},
      {"0.14", "", "0.14.0", "", ""},
      {"0.13.0", "0.13.1", "0.14.0", "critical", "0.13.1"},
      {"0.13.0", "0.12.0", "0.14.0", "recommended", "0.14.0"},
      {"0.13.0", "1.x", "0.14.0", "recommended", "0.14.0"},
      {"0.13.0", "", " v0.14.0 ", "recommended", " v0.14.0 "},
      {"0.13.0", "", "1", "", ""},
      {"dev", "9.0.0", "9.0.0", "", ""},
  };
  for (const auto& c : cases) {
    const ServiceNotice n{
        .RecommendedVersion = c.recommended, .CriticalVersion = c.critical, .Reason = "security"};
    const Advice a = VersionAdviceFor(c.running, n);
    EXPECT_EQ(a.level, c.level) << c.running << " " << c.critical << " " << c.recommended;
    EXPECT_EQ(a.version, c.version) << c.running << " " << c.critical << " " << c.recommended;
    // The reason is carried only when some level is advised.
    EXPECT_EQ(a.reason, a.level.empty() ? "" : "security");
  }
}

}  // namespace
}  // namespace bundle
