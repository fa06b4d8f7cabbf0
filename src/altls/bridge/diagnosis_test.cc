/*
 * Checks that Diagnose picks the page from the error's kind and the stale flag, and keeps the host
 * and the error. Also checks that absoluteSelfLinks returns at most three links, with their
 * original case, each cut at a delimiter.
 */
#include "altls/bridge/diagnosis.h"

#include <gtest/gtest.h>

#include "altls/pins/pin.h"

namespace altls {
namespace {

// Each case pairs an error and a stale flag with the expected page code. For example,
// ErrKeyMismatch wrapped three times with stale set still gives "key_mismatch", because only the
// ErrNoPin row looks at the flag.
TEST(Diagnose, ChoosesThePageByKind) {
  struct Case {
    base::Error err;
    bool stale;
    const char* code;
  } cases[] = {
      {base::Error(ErrNoPin), true, "zone_list_stale"},
      {base::Error(ErrNoPin), false, "no_pin"},
      {base::Error(ErrKeyMismatch).Wrap("dial").Wrap("bridge").Wrap("x"), true, "key_mismatch"},
      {base::Error(ErrUnreachable), true, "unreachable"},
      {base::Error(ErrResolverUnavailable), false, "resolver_unavailable"},
      {base::Error(ErrNameNotResolved), false, "name_not_resolved"},
      {base::Error(ErrChainUnavailable).Wrap("lookup"), false, "chain_unavailable"},
      {base::Error(ErrSelfLinks), false, "absolute_links"},
      {base::Error::Msg("boom"), true, "other"},
  };
  for (const Case& c : cases) {
    Diagnosis d = Diagnose("shop.veln", c.err, c.stale);
    EXPECT_EQ(d.Code, c.code) << c.err.message();
    EXPECT_EQ(d.Site, "shop.veln");
    EXPECT_EQ(d.Err.message(), c.err.message());
  }
  // An empty host falls back to "(unknown site)", and an error of no listed kind gets the
  // catch-all texts.
  Diagnosis other = Diagnose("", base::Error::Msg("boom"), false);
  EXPECT_EQ(other.Site, "(unknown site)");
  EXPECT_EQ(other.Title, "This site could not be verified");
  EXPECT_EQ(other.Explanation + " " + other.Advice,
            "Something went wrong that veln does not have a specific explanation for. The details "
            "below are for a bug report.");
  EXPECT_EQ(Diagnose("a", base::Error(ErrKeyMismatch), false).Title,
            "This is not the site it claims to be");
}

// The body holds four self-links, ended in turn by a double quote, a single quote, ")" and ">".
// Only the first three come back. The third keeps its capitals, and the fourth, with a port, is
// never reached.
TEST(AbsoluteSelfLinks, FindsAtMostThreeAsWritten) {
  std::string body =
      "<a href=\"https://shop.veln/a\">x</a> <img src='https://shop.veln/b.png'>"
      "(see https://SHOP.VELN/c) <a href=https://shop.veln:8443/d>";
  EXPECT_EQ(absoluteSelfLinks(body, "shop.veln"),
            (std::vector<std::string>{"https://shop.veln/a", "https://shop.veln/b.png",
                                      "https://SHOP.VELN/c"}));
  // A host that only starts with the zone name still matches, and the link runs to the end of the
  // body.
  EXPECT_EQ(absoluteSelfLinks("x https://shop.veln.other/end", "shop.veln"),
            (std::vector<std::string>{"https://shop.veln.other/end"}));
  EXPECT_EQ(absoluteSelfLinks("a\thttps://shop.veln/x\ny", "shop.veln"),
            (std::vector<std::string>{"https://shop.veln/x"}));
  EXPECT_TRUE(absoluteSelfLinks("<a href=\"/a\"> http://shop.veln/b", "shop.veln").empty());
  EXPECT_TRUE(absoluteSelfLinks("https://shop.veln/", "").empty());
}

}  // namespace
}  // namespace altls
