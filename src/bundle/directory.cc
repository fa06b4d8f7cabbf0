/*
 * Verifies the governance-signed directory snapshot and picks the key that must have signed a
 * bundle. ResolveSigningKey uses the pinned key when no governance key is set. Otherwise it passes
 * the bundle's snapshot to VerifySnapshot, which checks the signature over
 * canonicalSnapshotPayload and returns the attested key text. ResolveSigningKey then decodes that
 * text. The snapshot's epoch comes back with the key so the caller can raise its minimum for later
 * calls.
 */
#include "bundle/directory.h"

#include <algorithm>

#include "bundle/bundle.h"
#include "bundle/verify.h"

namespace bundle {

namespace crypto = platform::crypto;

std::string canonicalSnapshotPayload(const DirectorySnapshot& snapshot) {
  std::string out = "veln-directory-v1\n";
  out += std::to_string(snapshot.Epoch);
  out += '\n';
  out += snapshot.ActiveSigningPubkeyB64;
  if (!snapshot.GatewayKeys.empty()) {
    // Sorting a copy makes the signed bytes independent of the order the keys arrived in, while
    // the record keeps that order. Duplicates are kept, so b, a, b signs as a, b, b.
    std::vector<std::string> keys = snapshot.GatewayKeys;
    std::sort(keys.begin(), keys.end());
    out += "\ngateways";
    for (const std::string& k : keys) {
      out += '\n';
      out += k;
    }
  }
  return out;
}

base::Result<std::string> VerifySnapshot(const DirectorySnapshot& snapshot, std::int64_t min_epoch,
                                         const PublicKey& governance_key) {
  if (snapshot.Sig.empty()) return base::Error::Msg("directory snapshot has no signature");
  // This runs after the presence check and before the signature is decoded. A signed but
  // rolled-back snapshot is therefore reported as a rollback even if its signature is also bad.
  if (snapshot.Epoch < min_epoch) {
    return base::Error::Msg(
        "directory snapshot rolled back (epoch=" + std::to_string(snapshot.Epoch) +
        " < last_seen=" + std::to_string(min_epoch) + ")");
  }
  base::Result<crypto::Bytes> sig = crypto::Base64Decode(snapshot.Sig);
  if (!sig) return sig.error().Wrapf("bad snapshot signature encoding: %w");
  if (!crypto::Ed25519Verify(governance_key, canonicalSnapshotPayload(snapshot), *sig)) {
    return base::Error::Msg("directory snapshot signature invalid");
  }
  return snapshot.ActiveSigningPubkeyB64;
}

base::Result<SigningKey> ResolveSigningKey(const PublicKey& pinned,
                                           const std::optional<PublicKey>& governance_key,
                                           std::int64_t min_epoch, const Bundle& bundle) {
  if (!governance_key) return SigningKey{.key = pinned, .epoch = -1};
  if (!bundle.DirectorySnapshot) {
    return base::Error::Msg(
        "a governance key is configured but the bundle carries no directory snapshot");
  }
  base::Result<std::string> attested =
      VerifySnapshot(*bundle.DirectorySnapshot, min_epoch, *governance_key);
  if (!attested) return attested.error();
  std::optional<PublicKey> key = PublicKeyFromBase64(*attested);
  if (!key) return base::Error::Msg("directory snapshot attests an invalid signing key");
  return SigningKey{.key = *key, .epoch = bundle.DirectorySnapshot->Epoch};
}

}  // namespace bundle
