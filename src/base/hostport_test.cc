/*
 * Runs a table of addresses through SplitHostPort and, for the accepted ones, checks the parts and
 * that JoinHostPort rebuilds the exact input.
 */
#include "base/hostport.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HostPortTest, SplitsAndJoins) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:1080", true, "127.0.0.1", 1080},
      {"[::1]:1080", true, "::1", 1080},
      {"example.org:0", true, "example.org", 0},
      {"h:65535", true, "h", 65535},
      {"::1:1080", false, "", 0},
      {"[::1]1080", false, "", 0},
      {"[::1", false, "", 0},
      {"h:", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:+1", false, "", 0},
      {"h", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<HostPort> hp = SplitHostPort(c.in);
    ASSERT_EQ(bool(hp), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    // The round trip holds only for canonical text, so each valid case must be written the way
    // JoinHostPort writes it, brackets included.
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.in);
  }
}

}  // namespace
}  // namespace base
