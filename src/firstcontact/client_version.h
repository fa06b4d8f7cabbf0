#pragma once
// The client version sent in the bundle request. Set once at start, before any other thread runs.
#include <string>

namespace firstcontact {

void SetClientVersion(std::string version);
const std::string& ClientVersion();

}  // namespace firstcontact
