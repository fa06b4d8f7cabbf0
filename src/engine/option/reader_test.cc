/*
 * Table-driven checks of the three text parsers: exact values and refusals for ParseDuration,
 * literal-only acceptance for ParseIpAddress, and the address/bits form and its limits for
 * ParsePrefix.
 */
#include "engine/option/reader.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace engine::option {
namespace {

using namespace std::chrono_literals;

TEST(ParseDurationTest, Table) {
  struct Case {
    std::string_view text;
    std::optional<Duration> want;
  };
  // The range refusals each hit a different guard in ParseDuration: "9223372036854775808ns" fails
  // the unit range check, "99999999999999999999999h" the digit accumulation, and the last case,
  // one nanosecond past Duration::max(), the running-total check.
  const Case kCases[] = {
      {"0", 0ns},
      {"3m", 3min},
      {"1h30m", 90min},
      {"300ms", 300ms},
      {"15s", 15s},
      {"1d", 24h},
      {"2d12h", 60h},
      {"10us", 10us},
      {"7ns", 7ns},
      {"1.5s", 1500ms},
      {".5m", 30s},
      {"1.m", 1min},
      {"1m0s", 1min},
      {"9223372036854775807ns", Duration::max()},
      // A number without unit, a unit without number, unknown units, signs, spaces.
      {"", std::nullopt},
      {"300", std::nullopt},
      {"00", std::nullopt},
      {"3x", std::nullopt},
      {"3M", std::nullopt},
      {"m", std::nullopt},
      {".s", std::nullopt},
      {"1h30", std::nullopt},
      {"-3m", std::nullopt},
      {"+3m", std::nullopt},
      {" 3m", std::nullopt},
      {"3m ", std::nullopt},
      {"3 m", std::nullopt},
      {"1µs", std::nullopt},
      // Beyond the range of Duration (about 292 years).
      {"9223372036854775808ns", std::nullopt},
      {"106752d", std::nullopt},
      {"99999999999999999999999h", std::nullopt},
      {"106751d23h47m16s854ms775us808ns", std::nullopt},
  };
  // The text is streamed on failure so the failing case is named in the output.
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  }
}

TEST(ParseAddressTest, LiteralsOnly) {
  for (std::string_view ok :
       {"127.0.0.1", "0.0.0.0", "::1", "::", "2001:db8::1", "fe80::1%1", "::ffff:192.0.2.1"}) {
    EXPECT_TRUE(ParseIpAddress(ok).has_value()) << ok;
  }
  using namespace std::string_view_literals;
  for (std::string_view bad :
       {""sv, "localhost"sv, "127.0.0.01"sv, "127.0.0"sv, "1.2.3.4.5"sv, "256.0.0.1"sv, "[::1]"sv,
        "1.2.3.4%eth0"sv, "::1%"sv, "127.0.0.1 "sv, "127.0.0.1\0x"sv, "2001:db8::1/64"sv}) {
    EXPECT_FALSE(ParseIpAddress(bad).has_value()) << bad;
  }
}

TEST(ParsePrefixTest, Table) {
  // Expected values come from the same boost parser ParsePrefix uses, so equality compares address
  // and bits.
  const auto v4 = boost::asio::ip::make_address("172.18.0.1");
  EXPECT_EQ(ParsePrefix("172.18.0.1/30"), (Prefix{v4, 30}));
  EXPECT_EQ(ParsePrefix("0.0.0.0/0"), (Prefix{boost::asio::ip::make_address("0.0.0.0"), 0}));
  EXPECT_EQ(ParsePrefix("fc00::/18"), (Prefix{boost::asio::ip::make_address("fc00::"), 18}));
  EXPECT_TRUE(ParsePrefix("::/128").has_value());
  for (std::string_view bad :
       {"198.18.0.0", "198.18.0.0/", "198.18.0.0/33", "fc00::/129", "198.18.0.0/015",
        "198.18.0.0/+1", "fe80::1%1/64", "/8", "example.org/8", "10.0.0.0/8/8"}) {
    EXPECT_FALSE(ParsePrefix(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace engine::option
