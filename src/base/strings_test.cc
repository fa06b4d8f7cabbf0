/*
 * Table tests for Quote's escaping, for ParseInt64's exact limits and rejected forms, and for
 * TrimSpace with ASCII and two-byte Unicode spaces.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, EscapesLikeMessagesNeed) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"status", R"("status")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // printable UTF-8 kept
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(ParseInt64Test, StrictDecimal) {
  EXPECT_EQ(ParseInt64("42"), 42);
  EXPECT_EQ(ParseInt64("+7"), 7);
  EXPECT_EQ(ParseInt64("-5"), -5);
  // Both int64 limits parse, and the value one step past each limit, listed below, must fail.
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  // The rejected forms cover lone signs, surrounding space, trailing text, a decimal point, a hex
  // prefix and doubled signs.
  for (std::string_view bad : {"", "+", "-", " 30", "30 ", "5x", "9223372036854775808",
                               "-9223372036854775809", "1.0", "0x10", "--1"}) {
    EXPECT_EQ(ParseInt64(bad), std::nullopt) << bad;
  }
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  42\n \t"), "42");
  // C2 A0 is U+00A0 and C2 85 is U+0085, and both are trimmed from either end.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\x85"), "x");
  // Input made only of spaces trims to an empty view.
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

}  // namespace
}  // namespace base
