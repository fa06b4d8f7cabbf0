/*
 * Builds a Client from environment variables through an injected lookup, so FromEnv and tests
 * share one path. FromLookup checks the four required variables in order, fills the optional
 * fields with parsing that keeps the struct's defaults on bad or empty input, and resolves the
 * state directory last. The helpers handle flag words, comma lists, the governance floor and the
 * home-based default directory.
 */
#include "config/config.h"

#include <cctype>
#include <cstdlib>

#include "base/strings.h"
#include "platform/fs/fs.h"

namespace config {
namespace {

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An unset variable reads as "", as EnvLookup requires.
std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

constexpr std::string_view kRequired[] = {"VELN_CONTROL_URL", "VELN_IDENTITY_ID",
                                          "VELN_IDENTITY_SECRET", "VELN_SIGNING_PUBKEY"};

}  // namespace

bool Client::ChainReaderOn() const {
  return Internet && !ChainRPCURLs.empty() && !ChainZoneRegistry.empty();
}

Client Client::withStateDir() const {
  Client c = *this;
  if (c.StateDir.empty()) c.StateDir = defaultStateDir(ProcessEnv);
  return c;
}

base::Result<Client> FromEnv() { return FromLookup(ProcessEnv); }

// Fails on the first empty required variable in kRequired's order, before any optional variable is
// read.
base::Result<Client> FromLookup(const EnvLookup& env) {
  std::string required[4];
  for (std::size_t i = 0; i < 4; ++i) {
    required[i] = env(kRequired[i]);
    if (required[i].empty()) return base::Error::Msg("set " + std::string(kRequired[i]));
  }

  Client c;
  // Values are not trimmed: " 30" is not a number and falls back to the default.
  if (auto t = base::ParseInt64(env("VELN_HTTP_TIMEOUT"))) c.HTTPTimeout = std::chrono::seconds(*t);
  if (std::string listen = env("VELN_SOCKS_LISTEN"); !listen.empty()) c.SocksListen = listen;
  // An unparsable port keeps 1080; a parsed value is taken as is, with no range check here.
  if (auto p = base::ParseInt64(env("VELN_SOCKS_PORT"))) c.SocksPort = *p;

  c.ControlURL = TrimTrailingSlashes(required[0]);
  c.IdentityID = required[1];
  c.IdentitySecret = required[2];
  c.SigningPubkey = required[3];
  c.GovernancePubkey = env("VELN_GOVERNANCE_PUBKEY");
  c.GovernanceFloorEpoch = floorEpochFromEnv(env);
  c.StateDir = env("VELN_STATE_DIR");
  c.FinalTag = env("VELN_FINAL_TAG");
  c.Internet = envFlag(env, "VELN_INTERNET");
  c.ResolverAddr = env("VELN_RESOLVER_ADDR");
  c.ChainRPCURLs = orList({}, env, "VELN_CHAIN_RPC_URLS");
  c.ChainZoneRegistry = env("VELN_CHAIN_ZONE_REGISTRY");
  c.FrontURL = TrimTrailingSlashes(env("VELN_FRONT_URL"));
  if (c.StateDir.empty()) c.StateDir = defaultStateDir(env);  // withStateDir, over `env`
  // Rather than state files in whatever the working directory happens to be.
  if (c.StateDir.empty()) return base::Error::Msg("set VELN_STATE_DIR (no home directory found)");
  return c;
}

// Case and surrounding spaces are ignored, so " On " counts; anything else, unset included, is
// false.
bool envFlag(const EnvLookup& env, std::string_view name) {
  std::string v(base::TrimSpace(env(name)));
  for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// A non-empty list passed in wins; otherwise "a, ,b" yields {"a","b"}, with empty pieces dropped.
std::vector<std::string> orList(std::vector<std::string> list, const EnvLookup& env,
                                std::string_view name) {
  if (!list.empty()) return list;
  const std::string value = env(name);
  for (std::string_view piece : base::Split(value, ',')) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) list.emplace_back(piece);
  }
  return list;
}

// -1 when the variable is unset or not a number.
std::int64_t floorEpochFromEnv(const EnvLookup& env) {
  return base::ParseInt64(env("VELN_GOVERNANCE_FLOOR_EPOCH")).value_or(-1);
}

std::string defaultStateDir(const EnvLookup& env) {
  std::string home = env("HOME");
  if (home.empty()) home = platform::fs::PasswdHomeDir().value_or("");
  if (home.empty()) return "";
  // Avoids a doubled slash: "/home/u/" gives "/home/u/.veln".
  if (home.back() == '/') return home + ".veln";
  return home + "/.veln";
}

}  // namespace config
