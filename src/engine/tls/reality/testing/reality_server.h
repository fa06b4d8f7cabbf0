#pragma once
// Test support: the tls13 test server (tls13/testing/server.h) set up as a REALITY server. A hello
// that opens with the server's private key and a known short id gets REALITY's certificate; any
// other hello gets the "target" identity, standing in for the real site a REALITY server would
// forward the connection to. Nothing here is fit for anything but tests.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/tls/reality/reality.h"
#include "engine/tls/tls13/testing/server.h"

namespace engine::tls::reality::testing {

struct RealityServerKey {
  std::array<std::uint8_t, 32> private_key{};
  std::string public_key_text;  // unpadded base64url, as a node entry carries it
};

// A fresh X25519 key pair.
base::Result<RealityServerKey> GenerateServerKey();

// The same encoding a node entry uses for `public_key`.
std::string Base64UrlNoPad(std::span<const std::uint8_t> bytes);

// A certificate chain and key given as PEM (a leaf first, then its intermediates).
base::Result<tls13::testing::ServerIdentity> IdentityFromPem(const std::string& cert_pem,
                                                             const std::string& key_pem);

struct RealityHookCounts {
  std::atomic<int> genuine{0};  // hellos answered with REALITY's certificate
  std::atomic<int> target{0};   // hellos answered with the target's identity
};

// The HelloHook of a REALITY server with `key` and `short_ids`; `counts` (optional) tallies the
// answers.
tls13::testing::HelloHook RealityHook(const RealityServerKey& key, std::vector<ShortId> short_ids,
                                      tls13::testing::ServerIdentity target,
                                      std::shared_ptr<RealityHookCounts> counts = nullptr);

}  // namespace engine::tls::reality::testing
