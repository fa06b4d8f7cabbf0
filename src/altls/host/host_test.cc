#include "altls/host/host.h"

#include <gtest/gtest.h>

namespace altls {
namespace {

TEST(HostOnly, Normalises) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  Shop.VELN.  ", "shop.veln"},
      {"shop.veln:443", "shop.veln"},
      {"shop.veln.:8443", "shop.veln"},
      {"shop.veln:", "shop.veln"},  // any port text splits
      {"[::1]:443", "::1"},
      {"[::1]", "[::1]"},       // brackets without a port: kept whole
      {"::1", "::1"},           // several colons: kept whole
      {"a.veln..", "a.veln."},  // only one trailing dot goes
      {"   ", ""},
      {"\u00c9COLE.veln", "\u00e9cole.veln"},
  };
  for (const Case& c : cases) EXPECT_EQ(hostOnly(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace altls
