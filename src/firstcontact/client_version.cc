#include "firstcontact/client_version.h"

namespace firstcontact {
namespace {
// Never destroyed: a fetch task still running while the process exits may read it.
std::string& Storage() {
  static auto* version = new std::string("0.13.0");
  return *version;
}
}  // namespace

void SetClientVersion(std::string version) { Storage() = std::move(version); }
const std::string& ClientVersion() { return Storage(); }

}  // namespace firstcontact
