#pragma once
// The install identity: a stable random install id minted on first use and the install token the
// control plane last handed out, both kept in the state directory (created with mode 0700 when
// missing; files 0600).
// Thread-compatible.
#include <string>
#include <string_view>

#include "base/result.h"

namespace install {

// The stored id (32 hex digits, either case, surrounding white space ignored), or a newly minted
// one (16 random bytes as lower-case hex) written to install_id with a line feed.
base::Result<std::string> ID(std::string_view dir);

// install_token with surrounding white space removed; "" when it cannot be read.
std::string Token(std::string_view dir);

// Writes the token unchanged plus a line feed; a blank token writes nothing and succeeds.
base::Result<> SaveToken(std::string_view dir, std::string_view token);

}  // namespace install
