#pragma once
// The key pin of a PEM certificate, for tests that publish pins of their own servers' keys.
#include <string>

#include "base/result.h"

namespace testing_support {

// The SHA-256 of the certificate's DER SubjectPublicKeyInfo, as 64 lower-case hex characters.
base::Result<std::string> SpkiSha256Hex(const std::string& cert_pem);

}  // namespace testing_support
