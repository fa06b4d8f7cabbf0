#pragma once
// The settings record `Client`, read once from the environment at start and passed by value to
// every flow afterwards. There is no configuration file and no command-line option.
// Thread-compatible: a Client is a plain value.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bundle/bundle.h"

namespace config {

struct Client {
  std::string ControlURL;  // trailing "/" removed
  std::string IdentityID;
  std::string IdentitySecret;    // never printed or written anywhere
  std::string SigningPubkey;     // base64 text, decoded by its users
  std::string GovernancePubkey;  // empty: no governance key
  std::int64_t GovernanceFloorEpoch = -1;
  std::string StateDir;
  std::chrono::seconds HTTPTimeout{15};
  std::string SocksListen = "127.0.0.1";
  std::int64_t SocksPort = 1080;
  std::string FinalTag;
  std::string FrontURL;  // trailing "/" removed
  std::vector<bundle::NodeEntry> BootstrapNodes;
  bool Internet = false;
  std::string ResolverAddr;
  std::vector<std::string> ChainRPCURLs;
  std::string ChainZoneRegistry;
  int ChainAgreementCount = 0;

  // True when alt-TLS is on and a chain registry with at least one endpoint is configured.
  bool ChainReaderOn() const;
  // The record with StateDir set to the default when it was empty.
  Client withStateDir() const;
};

// Looks a variable up; an unset variable and an empty value are both returned as "".
using EnvLookup = std::function<std::string(std::string_view name)>;

// Reads the settings from the process environment. Fails with "set NAME" for the first of the
// four required variables (VELN_CONTROL_URL, VELN_IDENTITY_ID, VELN_IDENTITY_SECRET,
// VELN_SIGNING_PUBKEY) that is empty; nothing else is validated here.
base::Result<Client> FromEnv();
// The same over any lookup, for callers that hold their own environment.
base::Result<Client> FromLookup(const EnvLookup& env);

// Small helpers, exposed for their callers and tests.
bool envFlag(const EnvLookup& env, std::string_view name);
std::vector<std::string> orList(std::vector<std::string> list, const EnvLookup& env,
                                std::string_view name);
std::int64_t floorEpochFromEnv(const EnvLookup& env);
// The home directory ($HOME, else the password database's entry) joined with ".veln"; empty
// when no home directory can be found.
std::string defaultStateDir(const EnvLookup& env);

}  // namespace config
