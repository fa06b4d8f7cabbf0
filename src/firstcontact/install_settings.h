#pragma once
// The process-wide install settings that the bundle request sends and the displacement check
// reads: install id, install label, install token and the callback that saves a new token.
// Thread-safe: every access is under one mutex, so overlapping requests may read and replace the
// token safely.
#include <functional>
#include <string>

#include "base/result.h"

namespace firstcontact {

using SaveTokenFunc = std::function<base::Result<>(const std::string& token)>;

struct InstallSettings {
  std::string install_id{};      // empty: none
  std::string install_label{};   // empty: none
  std::string install_token{};   // empty: none
  SaveTokenFunc save_token{};    // may be empty
  bool install_reclaim = false;  // never set by this client
};

// A copy of the current settings.
InstallSettings GetInstallSettings();
void SetInstallID(std::string id);
void SetInstallLabel(std::string label);
void SetInstallToken(std::string token);
void SetSaveToken(SaveTokenFunc save);
// Back to the empty settings (for tests).
void ResetInstallSettings();

}  // namespace firstcontact
