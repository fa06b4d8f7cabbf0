/*
 * Table-driven checks of target parsing. A null expected destination marks a target that must be
 * refused; accepted targets are compared on destination text, origin form and Host value. The
 * authority test also checks that ParseAuthority always needs a port.
 */
#include "engine/inbound/mixed/http_target.h"

#include <gtest/gtest.h>

namespace engine::inbound {
namespace {

TEST(HttpTargetTest, AbsoluteTargets) {
  struct Case {
    const char* target;
    const char* dest;  // nullptr: refused
    const char* origin_form;
    const char* host;
  };
  // The accepted cases show a mixed-case scheme, a query with no path, a dropped fragment, IPv6
  // with and without a port, and an empty port falling back to 80. The refused cases show a
  // relative target, another scheme, an empty host, user information, a broken bracket, a bad IPv6
  // literal, an out-of-range port and a space in the host.
  const Case cases[] = {
      {"http://example.com/a?b=1", "example.com:80", "/a?b=1", "example.com"},
      {"HTTP://Example.com:8080", "Example.com:8080", "/", "Example.com:8080"},
      {"http://example.com?x", "example.com:80", "/?x", "example.com"},
      {"http://192.0.2.1:81/#frag", "192.0.2.1:81", "/", "192.0.2.1:81"},
      {"http://[2001:db8::1]/x", "[2001:db8::1]:80", "/x", "[2001:db8::1]"},
      {"http://[2001:db8::1]:8080/x", "[2001:db8::1]:8080", "/x", "[2001:db8::1]:8080"},
      {"http://example.com:/", "example.com:80", "/", "example.com:"},
      {"/relative", nullptr, "", ""},
      {"https://example.com/", nullptr, "", ""},
      {"http:///path", nullptr, "", ""},
      {"http://a@b/", nullptr, "", ""},
      {"http://[::1/", nullptr, "", ""},
      {"http://[zz]/", nullptr, "", ""},
      {"http://host:65536/", nullptr, "", ""},
      {"http://ho st/", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<AbsoluteTarget> t = ParseAbsoluteTarget(c.target);
    if (c.dest == nullptr) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->dest.ToString(), c.dest);
    EXPECT_EQ(t->origin_form, c.origin_form);
    EXPECT_EQ(t->host_header, c.host);
  }
}

TEST(HttpTargetTest, Authorities) {
  EXPECT_EQ(ParseAuthority("example.com:443")->ToString(), "example.com:443");
  EXPECT_TRUE(ParseAuthority("example.com:443")->is_name());
  EXPECT_FALSE(ParseAuthority("10.0.0.1:1")->is_name());
  EXPECT_EQ(ParseAuthority("[::1]:8443")->ToString(), "[::1]:8443");
  // Unbracketed "::1:443" splits at its last colon into host "::1", which then fails the
  // host-character check.
  for (const char* bad : {"example.com", "example.com:", ":443", "[::1]", "[::1]443",
                          "example.com:x", "a:b:c", "::1:443"}) {
    EXPECT_FALSE(ParseAuthority(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace engine::inbound
