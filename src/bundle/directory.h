#pragma once
// The governance-signed directory snapshot, which attests the active bundle-signing key, and the
// choice of the key that must have signed one bundle.
// Pure functions on plain values; thread-safe. Nothing here logs or keeps state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/crypto/crypto.h"

namespace bundle {

// Every key in settings and records is a 32-byte Ed25519 public key.
using PublicKey = platform::crypto::Ed25519PublicKey;

struct Bundle;

struct DirectorySnapshot {
  // Standard base64 of the active signing key, signed as the text it is (never normalised).
  std::string ActiveSigningPubkeyB64{};
  // Never accepted below the highest epoch accepted before (the caller's minimum).
  std::int64_t Epoch = 0;
  // Signed, otherwise not interpreted. Kept in the order received; the payload sorts a copy.
  std::vector<std::string> GatewayKeys{};
  // Standard base64 of the governance key's Ed25519 signature over canonicalSnapshotPayload.
  std::string Sig{};

  friend bool operator==(const DirectorySnapshot&, const DirectorySnapshot&) = default;
};

// The signed bytes: "veln-directory-v1", the epoch in decimal and the key text on lines of their
// own, then, only when there are gateway keys, "gateways" and the keys in ascending byte order.
// Lines are joined by a line feed; there is none after the last line.
std::string canonicalSnapshotPayload(const DirectorySnapshot& snapshot);

// Checks, in this order: a signature is present, the epoch is not below `min_epoch` (equal
// passes), the signature is base64, and it verifies with `governance_key`. Returns the attested
// key text, not yet decoded.
base::Result<std::string> VerifySnapshot(const DirectorySnapshot& snapshot, std::int64_t min_epoch,
                                         const PublicKey& governance_key);

struct SigningKey {
  PublicKey key{};
  // The verified snapshot's epoch, for the caller to remember; -1 without a governance key.
  std::int64_t epoch = -1;
};

// The key that must have signed `bundle`. Without a governance key that is `pinned` (any snapshot
// in the bundle is ignored). With one, the bundle's snapshot must verify against it at
// `min_epoch` or above, and the key it attests is returned; `pinned` then plays no part. Errors
// of VerifySnapshot are returned unchanged.
base::Result<SigningKey> ResolveSigningKey(const PublicKey& pinned,
                                           const std::optional<PublicKey>& governance_key,
                                           std::int64_t min_epoch, const Bundle& bundle);

}  // namespace bundle
