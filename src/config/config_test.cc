/*
 * Tests how client settings are read from environment variables through a map-backed lookup. The
 * tests cover defaults, required names, trimming of trailing slashes, number and flag parsing,
 * comma lists and the state directory fallback. Each case starts from Required(), changes a few
 * entries and reads the result of FromLookup.
 */
#include "config/config.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"

namespace config {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lambda captures `env` by reference, so the map must outlive every call; a missing name reads
// as "", the same as an empty value.
EnvLookup Lookup(const Env& env) {
  return [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// The smallest environment FromLookup accepts; tests erase or overwrite entries of a fresh copy.
Env Required() {
  return {{"VELN_CONTROL_URL", "https://cp.example"},
          {"VELN_IDENTITY_ID", "id-1"},
          {"VELN_IDENTITY_SECRET", "s3cret"},
          {"VELN_SIGNING_PUBKEY", "key"},
          {"HOME", "/home/u"}};
}

TEST(FromEnvTest, DefaultsWithOnlyTheRequiredVariables) {
  Env env = Required();
  auto c = FromLookup(Lookup(env));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->StateDir, "/home/u/.veln");
  EXPECT_EQ(c->HTTPTimeout, std::chrono::seconds(15));
  EXPECT_EQ(c->SocksListen, "127.0.0.1");
  EXPECT_EQ(c->SocksPort, 1080);
  EXPECT_EQ(c->GovernanceFloorEpoch, -1);
  EXPECT_FALSE(c->Internet);
  EXPECT_TRUE(c->ChainRPCURLs.empty());
  EXPECT_FALSE(c->ChainReaderOn());
  EXPECT_EQ(c->ChainAgreementCount, 0);

  // Without HOME the password database names the home directory, never the working directory.
  env.erase("HOME");
  // Runs only where the password database yields a home, so the check holds on hosts without an
  // entry too.
  if (std::optional<std::string> home = platform::fs::PasswdHomeDir()) {
    EXPECT_EQ(FromLookup(Lookup(env))->StateDir, platform::fs::Join(*home, ".veln"));
  }
  env["VELN_STATE_DIR"] = "/st";
  EXPECT_EQ(FromLookup(Lookup(env))->StateDir, "/st");
}

// With both VELN_CONTROL_URL and VELN_IDENTITY_ID gone, only the control URL is named, so it is
// checked before the identity. An empty value counts as missing.
TEST(FromEnvTest, ReportsOnlyTheFirstMissingRequiredVariable) {
  Env env = Required();
  env.erase("VELN_CONTROL_URL");
  env.erase("VELN_IDENTITY_ID");
  EXPECT_EQ(FromLookup(Lookup(env)).error().message(), "set VELN_CONTROL_URL");
  env = Required();
  env["VELN_SIGNING_PUBKEY"] = "";
  EXPECT_EQ(FromLookup(Lookup(env)).error().message(), "set VELN_SIGNING_PUBKEY");
  env = Required();
  env["VELN_IDENTITY_SECRET"] = "  ";  // white space counts as set
  EXPECT_TRUE(FromLookup(Lookup(env)));
}

// Every trailing slash goes, not just one, while a path such as "/base" stays.
TEST(FromEnvTest, TrailingSlashesAreRemoved) {
  Env env = Required();
  env["VELN_CONTROL_URL"] = "https://cp.example/base///";
  env["VELN_FRONT_URL"] = "https://front.example///";
  auto c = FromLookup(Lookup(env));
  EXPECT_EQ(c->ControlURL, "https://cp.example/base");
  EXPECT_EQ(c->FrontURL, "https://front.example");
}

// A value must be a whole integer with no surrounding space: " 30", "30 " and "5x" fall back to
// 15, 1080 and -1. "0", "-5" and "70000" pass through unchanged for all three settings.
TEST(FromEnvTest, NumbersFallBackWithoutTrimming) {
  const struct {
    std::string value;
    std::int64_t timeout;
    std::int64_t port;
    std::int64_t epoch;
  } cases[] = {
      {"letters", 15, 1080, -1},      {"0", 0, 0, 0},        {"30", 30, 30, 30},
      {" 30", 15, 1080, -1},          {"30 ", 15, 1080, -1}, {"-5", -5, -5, -5},
      {"70000", 70000, 70000, 70000}, {"5x", 15, 1080, -1},
  };
  for (const auto& k : cases) {
    Env env = Required();
    env["VELN_HTTP_TIMEOUT"] = k.value;
    env["VELN_SOCKS_PORT"] = k.value;
    env["VELN_GOVERNANCE_FLOOR_EPOCH"] = k.value;
    auto c = FromLookup(Lookup(env));
    EXPECT_EQ(c->HTTPTimeout.count(), k.timeout) << k.value;
    EXPECT_EQ(c->SocksPort, k.port) << k.value;
    EXPECT_EQ(c->GovernanceFloorEpoch, k.epoch) << k.value;
  }
}

TEST(FromEnvTest, FlagsListsAndPlainStrings) {
  // Flags are trimmed and matched without regard to case: " YES " and "On" turn the setting on;
  // "2" and the empty string leave it off.
  for (auto [value, on] : std::initializer_list<std::pair<const char*, bool>>{{" YES ", true},
                                                                              {"1", true},
                                                                              {"On", true},
                                                                              {"true", true},
                                                                              {"2", false},
                                                                              {"no", false},
                                                                              {"off", false},
                                                                              {"", false}}) {
    Env env = Required();
    env["VELN_INTERNET"] = value;
    EXPECT_EQ(FromLookup(Lookup(env))->Internet, on) << value;
  }
  Env env = Required();
  env["VELN_INTERNET"] = "yes";
  // Items are trimmed and blank ones are dropped, so this yields two URLs; a non-empty list also
  // turns the chain reader on.
  env["VELN_CHAIN_RPC_URLS"] = " https://a , ,https://b,  ";
  env["VELN_CHAIN_ZONE_REGISTRY"] = "0xabc";
  env["VELN_STATE_DIR"] = "/var/lib/veln";
  env["VELN_SOCKS_LISTEN"] = "0.0.0.0";
  env["VELN_FINAL_TAG"] = "node-2";
  env["VELN_RESOLVER_ADDR"] = "10.1.1.1:53";
  env["VELN_GOVERNANCE_PUBKEY"] = "gov";
  auto c = FromLookup(Lookup(env));
  EXPECT_EQ(c->ChainRPCURLs, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_TRUE(c->ChainReaderOn());
  EXPECT_EQ(c->StateDir, "/var/lib/veln");
  EXPECT_EQ(c->SocksListen, "0.0.0.0");
  EXPECT_EQ(c->FinalTag, "node-2");
  EXPECT_EQ(c->ResolverAddr, "10.1.1.1:53");
  EXPECT_EQ(c->GovernancePubkey, "gov");
}

// A non-empty given list wins over the variable; only an empty one makes orList split X on commas.
TEST(OrListTest, KeepsAGivenList) {
  Env env{{"X", "a,b"}};
  EXPECT_EQ(orList({"given"}, Lookup(env), "X"), std::vector<std::string>{"given"});
  EXPECT_EQ(orList({}, Lookup(env), "X"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace config
