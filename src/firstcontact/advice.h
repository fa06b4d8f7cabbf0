#pragma once
// Update advice from the stored, verified notice, silenced for a recommended (never a critical)
// version that the user named in update-dismissed.
#include <cstdint>
#include <string_view>

#include "bundle/version.h"

namespace firstcontact {

bundle::Advice UpdateAdviceFor(std::string_view dir, std::string_view running_version,
                               std::string_view pinned, std::string_view governance,
                               std::int64_t floor_epoch);

}  // namespace firstcontact
