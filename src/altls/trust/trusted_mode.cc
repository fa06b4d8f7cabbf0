/*
 * Decides whether trusted mode, which uses a local CA, can be used for an OS name, and words the
 * notes and consent text around it. TrustedCA goes through several gates in order: the OS check,
 * an existing CA on disk, opening it for the current zones, and installation. It reports each
 * blocking condition through the optional note callback and returns the CA only when every gate
 * passes.
 */
#include "altls/trust/trusted_mode.h"

#include "base/strings.h"

namespace altls {

// OS names not listed, including the empty string, get {0}, so TrustedModeMeasured is false for
// them.
Enforcement NameConstraintEnforcement(std::string_view os) {
  if (os == "linux" || os == "darwin" || os == "windows") return {3};
  if (os == "android") return {2};
  return {0};
}

bool TrustedModeMeasured(std::string_view os) { return NameConstraintEnforcement(os).Layers() > 0; }

bool SingleLayerOnly(std::string_view os) { return NameConstraintEnforcement(os).Layers() == 1; }

std::optional<LocalCA> TrustedCA(const std::string& state_dir,
                                 const std::vector<std::string>& zones, std::string_view os,
                                 const NoteFunc& note) {
  // The note callback is optional; without it, messages are dropped.
  auto say = [&](const std::string& line) {
    if (note) note(line);
  };
  // An OS without measured enforcement returns before anything is read from disk.
  if (!TrustedModeMeasured(os)) return std::nullopt;
  base::Result<std::optional<LocalCA>> existing = LoadLocalCA(state_dir);
  // A load error and the absence of a CA both mean passthrough, with no note.
  if (!existing || !*existing) return std::nullopt;
  base::Result<LocalCA> ca = OpenLocalCA(state_dir, zones);
  if (!ca) {
    say("the trusted mode is set up but unusable (" + ca.error().message() +
        ") \u2014 using passthrough");
    return std::nullopt;
  }
  // Any zones refused by the public-suffix filter are reported even when the CA is usable.
  if (std::string dropped = DroppedZonesNote(ca->DroppedZones()); !dropped.empty()) say(dropped);
  // A CA that still needs installing is not used; the caller stays in passthrough until it is
  // installed.
  if (ca->NeedsInstall()) {
    say(NeedsInstallNoteFor(os, ca->NeverInstalled()));
    return std::nullopt;
  }
  return std::move(*ca);
}

std::string NeedsInstallNoteFor(std::string_view os, bool never_installed) {
  // The first-install wording applies only where SingleLayerOnly is false; all other cases share
  // NeedsInstallNote's text.
  if (never_installed && !SingleLayerOnly(os)) {
    return "this device's certificate is not installed yet \u2014 install it to get the padlock. "
           "veln sites still work and are still checked against the chain, with a certificate "
           "warning each time until you do.";
  }
  return NeedsInstallNote(os);
}

std::string NeedsInstallNote(std::string_view os) {
  if (SingleLayerOnly(os)) {
    return "this device has a certificate that has not been imported yet \u2014 until it is, veln "
           "sites open with a certificate warning each time. They still work and are still "
           "checked against the chain; the padlock is what is missing.";
  }
  return "the admin-zone list changed, so this device has a new certificate \u2014 install it "
         "again to get the padlock back. veln sites still work and are still checked against the "
         "chain, with a certificate warning each time until you do.";
}

// Trims each zone, drops empty ones and makes exactly one leading dot by stripping one and adding
// one, so "x" and " .x " both become ".x". Three zones give "currently .a, .b and .c".
std::string zoneList(const std::vector<std::string>& zones) {
  std::vector<std::string> names;
  for (const std::string& z : zones) {
    std::string_view t = base::TrimSpace(z);
    if (t.empty()) continue;
    if (t.starts_with('.')) t.remove_prefix(1);
    names.push_back("." + std::string(t));
  }
  if (names.empty()) return "";
  if (names.size() == 1) return "currently just " + names[0];
  std::string out = "currently ";
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + " and " + names.back();
}

std::vector<std::string> InstallConsent(const std::vector<std::string>& zones) {
  std::string list = zoneList(zones);
  std::string third =
      "It is restricted to veln names. The certificate carries a built-in list of the name groups "
      "it may vouch for";
  // The dash-framed list is added only when at least one zone is non-empty.
  if (!list.empty()) third += " \u2014 " + list + " \u2014";
  third +=
      " and your browser enforces that limit. It cannot be used for your bank, your email, "
      "or any other site.";
  return {
      "To give veln sites an ordinary padlock, the app creates a small certificate authority on "
      "this device and asks to add it to your trust store.",
      "It is generated on your device and never leaves it. We do not have it; there is no master "
      "copy anywhere.",
      third,
      "Every device gets a different one. Yours is not the same as anyone else's, so there is no "
      "single thing anywhere whose theft would affect other people.",
  };
}

}  // namespace altls
