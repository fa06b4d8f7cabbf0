#pragma once
// Test support: the in-memory stream pair of core/pipe.h under the testing namespace.
#include "engine/core/pipe.h"

namespace engine::testing {

using engine::MakePipe;

}  // namespace engine::testing
