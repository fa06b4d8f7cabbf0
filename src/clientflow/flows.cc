#include "clientflow/flows.h"

#include <chrono>
#include <cstdint>
#include <ostream>

#include "firstcontact/firstcontact.h"
#include "firstcontact/install_settings.h"
#include "firstcontact/notice.h"
#include "firstcontact/state.h"
#include "install/install.h"

namespace clientflow {
namespace {

// The install label sent with every bundle request from this build.
constexpr std::string_view kInstallLabel = "Linux";

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Digits of `n` padded with zeros to at least `width`, with "-" before a negative value.
std::string Padded(std::int64_t n, std::size_t width) {
  // The magnitude in unsigned arithmetic, so that the lowest value has one too.
  const std::uint64_t magnitude =
      n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return n < 0 ? "-" + digits : digits;
}

// `unix_seconds` as "YYYY-MM-DD HH:MM:SSZ" in UTC. Computed from the proleptic Gregorian calendar
// directly, so that neither the local time zone nor the range of the C library's broken-down
// time plays a part; every 64-bit value has an answer.
std::string UtcText(std::int64_t unix_seconds) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = unix_seconds / kDay;
  std::int64_t secs = unix_seconds % kDay;
  if (secs < 0) {
    secs += kDay;
    --days;
  }
  // Days since 1970-01-01 to a civil date; eras of 400 years start on 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;                           // [1, 31]
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;                            // [1, 12]
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  return Padded(year, 4) + "-" + Padded(month, 2) + "-" + Padded(day, 2) + " " +
         Padded(secs / 3600, 2) + ":" + Padded(secs / 60 % 60, 2) + ":" + Padded(secs % 60, 2) +
         "Z";
}

}  // namespace

void ensureInstall(const config::Client& client) {
  firstcontact::SetInstallLabel(std::string(kInstallLabel));
  if (!firstcontact::GetInstallSettings().install_id.empty()) return;
  // A failure is not reported: the request then goes without an id, and the next run retries.
  if (base::Result<std::string> id = install::ID(client.StateDir)) {
    firstcontact::SetInstallID(*id);
  }
  firstcontact::SetInstallToken(install::Token(client.StateDir));
  firstcontact::SetSaveToken(
      [dir = client.StateDir](const std::string& token) { return install::SaveToken(dir, token); });
}

base::Result<bundle::Bundle> LoadVerifiedFront(const firstcontact::FrontFetcher& front,
                                               const config::Client& client) {
  ensureInstall(client);
  const firstcontact::Channels channels = firstcontact::BuildChannels(front, client);
  return firstcontact::FirstContact(channels, client, NowUnix());
}

base::Result<bundle::Bundle> LoadVerified(const config::Client& client) {
  return LoadVerifiedFront(nullptr, client);
}

void printSummary(const config::Client& client, const bundle::Bundle& bundle, Streams io) {
  const firstcontact::EffectiveURL control =
      firstcontact::EffectiveControlURL(client.StateDir, client.ControlURL, client.SigningPubkey,
                                        client.GovernancePubkey, client.GovernanceFloorEpoch);
  std::string text;
  if (!control.url.empty()) {
    text += "control plane: " + control.url + " (";
    text += control.delivered
                ? "delivered by the control plane; " + client.ControlURL + " stays as the fallback"
                : std::string("from your config");
    text += ")\n";
  }
  text += "verified bundle v" + std::to_string(bundle.V) + " for " + bundle.IdentityID + ": " +
          std::to_string(bundle.Nodes.size()) + " node(s), expires " + UtcText(bundle.Exp) + "\n";
  for (const bundle::NodeEntry& node : bundle.Nodes) {
    text += "  - " + node.ID + "  " + node.Addr + ":" + std::to_string(node.Port) +
            "  sni=" + node.SNI + "\n";
  }
  io.out << text;
  io.out.flush();
}

std::string updateLine(std::string_view severity, std::string_view version,
                       std::string_view reason) {
  std::string_view suffix;
  if (reason == "security") {
    suffix = " — it fixes a security problem";
  } else if (reason == "protocol") {
    suffix = " — older versions are about to stop working";
  } else if (reason == "nodes") {
    suffix = " — older versions cannot use the current servers";
  }
  const std::string_view lead = severity == "critical" ? "update strongly advised: version "
                                                       : "an update is available: version ";
  std::string line(lead);
  line += version;
  line += suffix;
  return line;
}

base::Result<std::string> ExportBundle(const config::Client& client) {
  firstcontact::CachedBundle cached = firstcontact::LoadCache(client.StateDir);
  if (!cached.found) {
    return base::Error::Msg("no bundle cached yet — connect at least once (run `up`), then export");
  }
  return bundle::EncodeBundle(cached.bundle, 2);
}

}  // namespace clientflow
