#pragma once
// First-contact channels: the ways of obtaining a candidate bundle (the bundle request to a
// control-plane URL, a fetch through a fronting node, a bundle file delivered out of band), each
// with a tier. First contact tries the tiers in ascending order and runs the channels of one tier
// side by side, so Fetch of every channel must be safe to call on any thread, concurrently with
// other channels' Fetch. Channels are immutable once built.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "bundle/bundle.h"
#include "config/config.h"
#include "firstcontact/fetch.h"

namespace firstcontact {

class Channel {
 public:
  virtual ~Channel() = default;
  // Obtains one candidate bundle; nothing is checked here.
  virtual base::Result<bundle::Bundle> Fetch() const = 0;
  // A short label for people; first contact does not use it.
  virtual std::string Name() const = 0;
  // Lower tiers are tried first.
  virtual int Tier() const = 0;
};

// Held shared: a fetch task that outlives its tier keeps its channel alive.
using Channels = std::vector<std::shared_ptr<const Channel>>;

// Fetches the identity's bundle through one of the bootstrap nodes: (control-plane base URL,
// identity id, identity secret, bootstrap nodes) -> the bundle exactly as the control plane
// issues it. It must bound its own running time: nothing cancels it.
using FrontFetcher = std::function<base::Result<bundle::Bundle>(
    const std::string& control_url, const std::string& identity_id, const std::string& secret,
    const std::vector<bundle::NodeEntry>& bootstrap)>;

// The bundle request (FetchBundle) to one control-plane URL.
class DirectChannel final : public Channel {
 public:
  DirectChannel(HttpClient http, std::string url, std::string identity_id, std::string secret,
                int tier, std::string name);

  base::Result<bundle::Bundle> Fetch() const override;
  std::string Name() const override { return name_; }
  int Tier() const override { return tier_; }

  const HttpClient& http() const { return http_; }
  const std::string& url() const { return url_; }
  const std::string& identity_id() const { return identity_id_; }

 private:
  HttpClient http_;
  std::string url_;
  std::string identity_id_;
  std::string secret_;
  int tier_;
  std::string name_;
};

std::shared_ptr<const DirectChannel> NewDirectChannel(HttpClient http, std::string url,
                                                      std::string identity_id, std::string secret,
                                                      int tier, std::string name);

// A fetch through a fronting node; named "reality-front", tier 2. Returns the fetcher's result
// unchanged.
class FrontChannel final : public Channel {
 public:
  FrontChannel(FrontFetcher fetch, std::string control_url, std::string identity_id,
               std::string secret, std::vector<bundle::NodeEntry> bootstrap);

  base::Result<bundle::Bundle> Fetch() const override;
  std::string Name() const override { return "reality-front"; }
  int Tier() const override { return 2; }

  const std::vector<bundle::NodeEntry>& bootstrap() const { return bootstrap_; }

 private:
  FrontFetcher fetch_;
  std::string control_url_;
  std::string identity_id_;
  std::string secret_;
  std::vector<bundle::NodeEntry> bootstrap_;
};

// A bundle file delivered out of band; named "oob", tier 3. Fetch fails with
// platform::fs::ErrNotExist ("file does not exist") whenever the file does not yield a bundle:
// missing, unreadable or not a bundle alike.
class OobChannel final : public Channel {
 public:
  explicit OobChannel(std::string path) : path_(std::move(path)) {}

  base::Result<bundle::Bundle> Fetch() const override;
  std::string Name() const override { return "oob"; }
  int Tier() const override { return 3; }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The channel list for `client`, in this order:
//   "delivered" (tier 0): the control URL of the stored verified notice, when there is one that
//       differs from both the configured control URL and the front URL;
//   "front" (tier 1): the front URL, when configured;
//   "direct": the configured control URL, tier 1, or tier 2 with a front URL; always present;
//   "reality-front" (tier 2): when `front` is given and bootstrapNodes is not empty;
//   "oob" (tier 3): the file named by VELN_OOB_BUNDLE, when that variable is not empty (whether
//       or not the file exists);
//   "oob" (tier 3): oob_bundle.json in the state directory, when it exists.
// All direct channels share one HttpClient limited to the client's HTTP timeout. Never fails and
// never returns an empty list. Reads the state directory (notice.json, last_bundle.json).
Channels BuildChannels(const FrontFetcher& front, const config::Client& client);

// The nodes a front fetcher may go through: the cached bundle's nodes (unchecked), then the
// configured bootstrap nodes, each id once (the first wins); nodes without an id are dropped.
std::vector<bundle::NodeEntry> bootstrapNodes(const config::Client& client);

}  // namespace firstcontact
