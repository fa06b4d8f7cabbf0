#pragma once
// Trusted mode: on which platforms it is offered, whether the device's authority may be used when
// the tunnel starts, the notes that explain why not, and the consent text of trust-install.
// Thread-compatible.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "altls/ca/local_ca.h"

namespace altls {

// How a platform enforces the root's name limits: 3 (two layers), 2 (one layer) or 0.
struct Enforcement {
  int value = 0;
  int Layers() const { return value == 3 ? 2 : value == 2 ? 1 : 0; }
};
Enforcement NameConstraintEnforcement(std::string_view os);
// Only platforms with at least one enforcement layer are offered the trusted mode.
bool TrustedModeMeasured(std::string_view os);
// Exactly one layer (Android): the user imports the certificate; no store is changed for them.
bool SingleLayerOnly(std::string_view os);

using NoteFunc = std::function<void(const std::string&)>;

// The authority to terminate TLS with when the tunnel starts, or nullopt for passthrough. Never
// creates an authority; may regenerate one whose zones changed. Explains through `note` (may be
// null) why an existing authority is not used.
std::optional<LocalCA> TrustedCA(const std::string& state_dir,
                                 const std::vector<std::string>& zones, std::string_view os,
                                 const NoteFunc& note);

std::string NeedsInstallNoteFor(std::string_view os, bool never_installed);
std::string NeedsInstallNote(std::string_view os);

// The four paragraphs trust-install shows before asking.
std::vector<std::string> InstallConsent(const std::vector<std::string>& zones);
// "currently just .veln", "currently .veln, .second and .third", or "".
std::string zoneList(const std::vector<std::string>& zones);

}  // namespace altls
