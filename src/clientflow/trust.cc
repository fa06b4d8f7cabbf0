/*
 * Implements the trust-install, trust-remove and trust-status commands over a local certificate
 * authority kept in the state directory. Install prints a consent text and waits for a typed yes.
 * It then opens or creates the authority for the built-in zones, removes any superseded root,
 * installs the new root into the stores and prints per-store results. Remove takes the root out of
 * the stores and then deletes the authority, while status only describes it. The lowercase
 * variants take a platform name and a store list so tests can script both.
 */
#include "clientflow/trust.h"

#include <algorithm>
#include <istream>
#include <ostream>

#include "altls/host/host.h"
#include "altls/trust/trusted_mode.h"
#include "base/strings.h"
#include "engineconf/config.h"

namespace clientflow {

namespace {

constexpr std::string_view kOs = "linux";

constexpr std::string_view kNotOffered =
    "The trusted certificate is not offered on this computer yet: this platform has not been "
    "measured for the name-limit guarantee the certificate relies on. veln sites still open and "
    "the key check is exactly the same \u2014 the browser just shows its warning per site.";


// Plain join with no trailing separator; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

void PrintAuthority(std::ostream& out, const altls::LocalCA& ca) {
  out << "root fingerprint: " << ca.RootFingerprint() << "\n"
      << "permitted zones:  " << Joined(ca.Zones(), ", ") << "\n";
}

}  // namespace

std::vector<std::string> DefaultZoneList() {
  // Copies the built-in zone constants into a fresh vector the caller owns.
  return {engineconf::DefaultZones.begin(), engineconf::DefaultZones.end()};
}

std::vector<std::string> formatTrustResults(std::string_view verb,
                                            const std::vector<altls::Result>& results) {
  std::vector<std::string> lines;
  // Done takes precedence over Skipped. Anything neither done nor skipped is reported as a failure
  // with its detail.
  for (const altls::Result& r : results) {
    if (r.Done) {
      lines.push_back(r.Store + ": " + std::string(verb) + " \u2014 done");
    } else if (r.Skipped) {
      lines.push_back(r.Store + ": skipped \u2014 " + r.Detail);
    } else {
      lines.push_back(r.Store + ": FAILED \u2014 " + r.Detail);
    }
  }
  return lines;
}

void printTrustResults(std::ostream& out, std::string_view verb,
                       const std::vector<altls::Result>& results) {
  for (const std::string& line : formatTrustResults(verb, results)) out << line << "\n";
  out.flush();
}

const altls::TrustStores& trustStoresOr(const altls::TrustStores* stores, std::string_view os,
                                        altls::TrustStores& storage) {
  // With no stores supplied, the platform's stores are built into the caller's storage, which must
  // outlive the returned reference.
  if (stores != nullptr) return *stores;
  storage = altls::Stores(os);
  return storage;
}

base::Result<> trustInstall(std::string_view os, std::istream& in, std::ostream& out,
                            const altls::TrustStores* stores, const config::Client& client) {
  // On an unmeasured platform, the notice is printed and the command fails before any prompt, so
  // no authority or directory is created.
  if (!altls::TrustedModeMeasured(os)) {
    out << kNotOffered << "\n";
    out.flush();
    return base::Error::Msg("the trusted mode is not offered on " + std::string(os) +
                            " yet (docs/alt-tls.md \u00a7"
                            "5.2)");
  }
  std::vector<std::string> zones = DefaultZoneList();
  for (const std::string& paragraph : altls::InstallConsent(zones)) out << paragraph << "\n\n";
  out << "If you would rather not: veln sites still work and are still checked against the "
         "blockchain \u2014 you get your browser's certificate warning per site instead. Nothing "
         "is less verified; it is only less comfortable. One thing to know if you click through "
         "that warning: the browser remembers it, and keeps showing the site as not secure until "
         "you quit the browser completely \u2014 not just close the window.\n";
  out << "Removing the certificate is a separate, always-available action, and it never asks for "
         "confirmation the way installing did: it takes something away.\n";
  out << "\nInstall the certificate? Type yes to agree: ";
  // Flushes so the prompt is visible before blocking on input.
  out.flush();

  std::string answer;
  bool got = static_cast<bool>(std::getline(in, answer));
  // Only yes counts, after trimming and lowercasing: "YES" and "  yes " count, while "y", an empty
  // line, end of input or "yes please" do not. A refusal returns success with nothing created.
  if (!got || altls::lowerUnicode(base::TrimSpace(answer)) != "yes") {
    out << "not installed \u2014 nothing was created and nothing changed.\n";
    out.flush();
    return {};
  }

  // The authority is opened or created only after consent. Zones it had to drop are announced
  // before the fingerprint.
  base::Result<altls::LocalCA> ca = altls::OpenLocalCA(client.StateDir, zones);
  if (!ca) return ca.error();
  if (std::string note = altls::DroppedZonesNote(ca->DroppedZones()); !note.empty()) {
    out << note << "\n";
  }
  PrintAuthority(out, *ca);
  out.flush();

  altls::TrustStores storage;
  // Removal results from a superseded root are printed only when there are any; installation
  // results are always printed.
  altls::InstallOutcome outcome =
      altls::InstallForCA(std::nullopt, trustStoresOr(stores, os, storage), &*ca);
  if (!outcome.removed.empty())
    printTrustResults(out, "removed the superseded root", outcome.removed);
  printTrustResults(out, "installed the root", outcome.installed);

  // At least one Done store means the root is in place. A failed record is then an error, while no
  // Done at all only leaves trusted mode off.
  bool any = std::any_of(outcome.installed.begin(), outcome.installed.end(),
                         [](const altls::Result& r) { return r.Done; });
  if (any && !outcome.recorded) {
    return outcome.recorded.error().Wrapf("installed, but recording it failed: %w");
  }
  if (any) {
    out << "the trusted mode is on from the next `up`.\n";
  } else {
    out << "no store took the certificate \u2014 the trusted mode stays off and veln sites keep "
           "opening with a certificate warning you can accept.\n";
  }
  out.flush();
  return {};
}

base::Result<> TrustInstall(const config::Client& client, std::istream& in, std::ostream& out) {
  return trustInstall(kOs, in, out, nullptr, client);
}

base::Result<> TrustRemove(std::ostream& out, const altls::TrustStores* stores,
                           const config::Client& client) {
  // A load error is returned, but an empty optional just means there is no authority.
  base::Result<std::optional<altls::LocalCA>> ca = altls::LoadLocalCA(client.StateDir);
  if (!ca) return ca.error();
  if (!*ca) {
    out << "nothing to remove \u2014 this device has no certificate authority.\n";
    out.flush();
    return {};
  }
  altls::TrustStores storage;
  // Removes by the root's PEM and nickname. Store failures are printed but do not stop the
  // deletion of the authority that follows.
  std::vector<altls::Result> results =
      altls::RemoveRoot(std::nullopt, trustStoresOr(stores, kOs, storage), (*ca)->RootPEM(),
                        altls::RootNickname((*ca)->RootFingerprint()));
  printTrustResults(out, "removed the root", results);
  // Only a failure to delete the authority itself makes the command fail.
  if (base::Result<> removed = (*ca)->Remove(); !removed) return removed.error();
  out << "removed \u2014 admin-zone sites now open in the warning-per-site mode.\n";
  out.flush();
  return {};
}

base::Result<> trustStatus(std::string_view os, std::ostream& out, const config::Client& client) {
  // The not-offered note is added, but status still reports whatever authority exists.
  if (!altls::TrustedModeMeasured(os)) out << kNotOffered << "\n";
  base::Result<std::optional<altls::LocalCA>> ca = altls::LoadLocalCA(client.StateDir);
  if (!ca) return ca.error();
  if (!*ca) {
    out << "no certificate authority on this device \u2014 admin-zone sites open in the "
           "warning-per-site mode. `trust-install` sets one up.\n";
  } else {
    PrintAuthority(out, **ca);
    out << "`trust-remove` takes it back out, no questions asked.\n";
  }
  out.flush();
  return {};
}

base::Result<> TrustStatus(std::ostream& out, const config::Client& client) {
  return trustStatus(kOs, out, client);
}

}  // namespace clientflow
