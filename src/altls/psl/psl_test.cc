/*
 * Tests the list parser, suffix matching, version lookup and the zone filter. A small inline list
 * exercises each format feature, while the last two tests run against the list built into the
 * program.
 */
#include "altls/psl/psl.h"

#include <gtest/gtest.h>

namespace altls {
namespace {

// Covers comments, a version line, blank lines, a wildcard and its exception, a rule followed by
// extra words, a CRLF line, a non-ASCII rule and both list sections.
constexpr std::string_view kList =
    "// header\n"
    "// VERSION: 2026-07-25_14-20-03_UTC\n"
    "\n"
    "// ===BEGIN ICANN DOMAINS===\n"
    "com\n"
    "uk\n"
    "co.uk\n"
    "*.ck\n"
    "!www.ck\n"
    "*.kawasaki.jp\n"
    "jp\n"
    "Example.ORG  trailing words\n"
    "crlf.test\r\n"
    "\u00c9T\u00c9\n"
    "// ===BEGIN PRIVATE DOMAINS===\n"
    "blogspot.com\n";

TEST(PublicSuffixRules, ParsesTheListFormat) {
  publicSuffixRules r = parsePublicSuffixList(kList);
  EXPECT_TRUE(r.rules.contains("example.org"));    // first field only, lower-cased
  EXPECT_TRUE(r.rules.contains("crlf.test"));      // carriage return trimmed
  EXPECT_TRUE(r.rules.contains("\u00e9t\u00e9"));  // Unicode lower-casing, no Punycode
  EXPECT_TRUE(r.wildcards.contains("ck"));
  EXPECT_TRUE(r.exceptions.contains("www.ck"));
  EXPECT_FALSE(r.rules.contains("// header"));
  // The eight plain rules are com, uk, co.uk, jp, example.org, crlf.test, the non-ASCII rule and
  // blogspot.com.
  EXPECT_EQ(r.rules.size(), 8u);
}

TEST(PublicSuffixRules, MatchFindsTheShortestSuffix) {
  publicSuffixRules r = parsePublicSuffixList(kList);
  struct Case {
    std::string_view name;
    std::string_view suffix;  // empty: no collision
  } cases[] = {
      {"com", "com"},                // a plain rule itself
      {"shop.example.co.uk", "uk"},  // shortest wins over co.uk
      {"veln", ""},                  // unknown top-level namespace
      {"a.veln", ""},
      {"foo.ck", "foo.ck"},  // one label under a wildcard base
      {"www.ck", ""},        // named by an exception (and ck is no plain rule)
      {"ck", ""},            // the base itself is not a rule
      {"x.foo.kawasaki.jp", "jp"},
      {"  SHOP.Blogspot.COM.  ", "com"},  // trimmed, lower-cased, outer dots removed
      {"..", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto [suffix, found] = r.match(c.name);
    EXPECT_EQ(found, !c.suffix.empty()) << c.name;
    EXPECT_EQ(suffix, c.suffix) << c.name;
  }
  EXPECT_TRUE(r.isPublicSuffix("foo.kawasaki.jp"));
  // "kawasaki.jp" is no plain rule, and its remainder "jp" is no wildcard base.
  EXPECT_FALSE(r.isPublicSuffix("kawasaki.jp"));
}

TEST(PublicSuffixRules, VersionComesOnlyFromTheLeadingCommentBlock) {
  EXPECT_EQ(snapshotVersionOf(kList), "2026-07-25_14-20-03_UTC");
  // A version line after the first rule is ignored, because the search stops at that rule.
  EXPECT_EQ(snapshotVersionOf("// header\ncom\n// VERSION: late\n"), "");
  EXPECT_EQ(snapshotVersionOf("// just comments\n"), "");
  EXPECT_EQ(snapshotVersionOf("//   VERSION: x\n"), "");
}

TEST(PublicSuffixFilter, BuiltInListRefusesRealSuffixesAndKeepsTheServiceZones) {
  // Guards against building with an empty or truncated list: the built-in text must be large and
  // must include the private section.
  EXPECT_GT(EmbeddedPublicSuffixList().size(), 100000u);
  EXPECT_NE(EmbeddedPublicSuffixList().find("// ===BEGIN PRIVATE DOMAINS==="),
            std::string_view::npos);
  auto [kept, dropped] =
      filterPublicSuffixZones({"veln", "com", "example.co.uk", "tarsk", "github.io", ""});
  EXPECT_EQ(kept, (std::vector<std::string>{"veln", "tarsk", ""}));
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0], (DroppedZone{"com", "com"}));
  EXPECT_EQ(dropped[1], (DroppedZone{"example.co.uk", "uk"}));
  EXPECT_EQ(dropped[2], (DroppedZone{"github.io", "io"}));
}

TEST(PublicSuffixFilter, NoticeText) {
  EXPECT_EQ(DroppedZonesNote({}), "");
  std::string v = snapshotVersionOrUnknown();
  // Never empty, because a missing version line becomes "undated".
  EXPECT_FALSE(v.empty());
  EXPECT_EQ(DroppedZone({"com", "com"}).String(),
            "com (refused: com is a public suffix in the " + v + " list snapshot)");
  EXPECT_EQ(DroppedZonesNote({{"com", "com"}, {"a.uk", "uk"}}),
            "public-suffix filter: dropped com (refused: com is a public suffix in the " + v +
                " list snapshot); a.uk (refused: uk is a public suffix in the " + v +
                " list snapshot) \u2014 the authority is not constrained to it "
                "(docs/admin-zone-list.md \u00a7"
                "3)");
}

}  // namespace
}  // namespace altls
