#include "firstcontact/install_settings.h"

#include <mutex>
#include <utility>

namespace firstcontact {
namespace {

struct Guarded {
  std::mutex mu;
  InstallSettings settings;  // guarded by mu
};

// Never destroyed, so that a request still running on another thread at exit cannot touch a
// destroyed mutex.
Guarded& Shared() {
  static Guarded* const shared = new Guarded;
  return *shared;
}

}  // namespace

InstallSettings GetInstallSettings() {
  Guarded& g = Shared();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.settings;
}

void SetInstallID(std::string id) {
  Guarded& g = Shared();
  std::lock_guard<std::mutex> lock(g.mu);
  g.settings.install_id = std::move(id);
}

void SetInstallLabel(std::string label) {
  Guarded& g = Shared();
  std::lock_guard<std::mutex> lock(g.mu);
  g.settings.install_label = std::move(label);
}

void SetInstallToken(std::string token) {
  Guarded& g = Shared();
  std::lock_guard<std::mutex> lock(g.mu);
  g.settings.install_token = std::move(token);
}

void SetSaveToken(SaveTokenFunc save) {
  Guarded& g = Shared();
  std::lock_guard<std::mutex> lock(g.mu);
  g.settings.save_token = std::move(save);
}

void ResetInstallSettings() {
  Guarded& g = Shared();
  std::lock_guard<std::mutex> lock(g.mu);
  g.settings = InstallSettings{};
}

}  // namespace firstcontact
