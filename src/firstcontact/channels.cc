/*
 * Assembles the ordered list of channels a client tries when fetching a bundle. A delivered
 * control URL becomes a direct channel at tier 0 and the front URL one at tier 1. The configured
 * control URL gets tier 1, or tier 2 when a front URL exists. A front channel is added only when a
 * front fetcher is given and bootstrap nodes exist. Out-of-band channels read a bundle file named
 * by the environment or found in the state directory.
 */
#include "firstcontact/channels.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "firstcontact/notice.h"
#include "firstcontact/state.h"
#include "platform/fs/fs.h"
#include <sys/stat.h>

namespace firstcontact {
namespace {

// The metadata of `path` can be read (the file exists and is reachable).
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string OobFromEnv() {
  // An unset variable and an empty one both give an empty string, and BuildChannels adds no
  // channel for either.
  const char* value = std::getenv("VELN_OOB_BUNDLE");
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

DirectChannel::DirectChannel(HttpClient http, std::string url, std::string identity_id,
                             std::string secret, int tier, std::string name)
    : http_(http),
      url_(std::move(url)),
      identity_id_(std::move(identity_id)),
      secret_(std::move(secret)),
      tier_(tier),
      name_(std::move(name)) {}

base::Result<bundle::Bundle> DirectChannel::Fetch() const {
  return FetchBundle(http_, url_, identity_id_, secret_);
}

std::shared_ptr<const DirectChannel> NewDirectChannel(HttpClient http, std::string url,
                                                      std::string identity_id, std::string secret,
                                                      int tier, std::string name) {
  return std::make_shared<const DirectChannel>(http, std::move(url), std::move(identity_id),
                                               std::move(secret), tier, std::move(name));
}

FrontChannel::FrontChannel(FrontFetcher fetch, std::string control_url, std::string identity_id,
                           std::string secret, std::vector<bundle::NodeEntry> bootstrap)
    : fetch_(std::move(fetch)),
      control_url_(std::move(control_url)),
      identity_id_(std::move(identity_id)),
      secret_(std::move(secret)),
      bootstrap_(std::move(bootstrap)) {}

base::Result<bundle::Bundle> FrontChannel::Fetch() const {
  return fetch_(control_url_, identity_id_, secret_, bootstrap_);
}

base::Result<bundle::Bundle> OobChannel::Fetch() const {
  std::optional<bundle::Bundle> b = readBundleFile(path_);
  // Any failure to read the file as a bundle is reported as the file not existing, whatever the
  // actual cause.
  if (!b) return platform::fs::ErrNotExist;
  return std::move(*b);
}

// Nodes are de-duplicated by ID and the first one seen wins, so a cached node hides a configured
// node with the same ID. Entries with an empty ID are skipped.
std::vector<bundle::NodeEntry> bootstrapNodes(const config::Client& client) {
  std::vector<bundle::NodeEntry> nodes;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const bundle::NodeEntry& node) {
    if (node.ID.empty() || !seen.insert(node.ID).second) return;
    nodes.push_back(node);
  };
  if (CachedBundle cached = LoadCache(client.StateDir); cached.found) {
    for (const bundle::NodeEntry& node : cached.bundle.Nodes) add(node);
  }
  for (const bundle::NodeEntry& node : client.BootstrapNodes) add(node);
  return nodes;
}

Channels BuildChannels(const FrontFetcher& front, const config::Client& client) {
  // duration_cast truncates the configured timeout to whole milliseconds.
  const HttpClient http{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(client.HTTPTimeout)};
  Channels channels;
  auto direct = [&](const std::string& url, int tier, std::string name) {
    channels.push_back(NewDirectChannel(http, url, client.IdentityID, client.IdentitySecret, tier,
                                        std::move(name)));
  };

  const std::string delivered = ControlURL(client.StateDir, client.SigningPubkey,
                                           client.GovernancePubkey, client.GovernanceFloorEpoch);
  // The delivered URL is skipped when it repeats either configured URL, so one endpoint is not
  // tried twice under two names.
  if (!delivered.empty() && delivered != client.ControlURL && delivered != client.FrontURL) {
    direct(delivered, 0, "delivered");
  }
  if (!client.FrontURL.empty()) direct(client.FrontURL, 1, "front");
  direct(client.ControlURL, client.FrontURL.empty() ? 1 : 2, "direct");

  if (front) {
    if (std::vector<bundle::NodeEntry> nodes = bootstrapNodes(client); !nodes.empty()) {
      channels.push_back(std::make_shared<const FrontChannel>(
          front, client.ControlURL, client.IdentityID, client.IdentitySecret, std::move(nodes)));
    }
  }

  if (std::string oob = OobFromEnv(); !oob.empty()) {
    channels.push_back(std::make_shared<const OobChannel>(std::move(oob)));
  }
  // Unlike the environment path, which is added whenever it is set, the state-directory file
  // becomes a channel only if it exists at build time.
  if (std::string oob = OobFile(client.StateDir); Exists(oob)) {
    channels.push_back(std::make_shared<const OobChannel>(std::move(oob)));
  }
  return channels;
}

}  // namespace firstcontact
