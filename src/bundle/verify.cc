/*
 * Decodes base64 public keys and checks bundles. signatureOK verifies Ed25519 over
 * CanonicalPayload; Dialable adds the time window on top of it, and VerifyDialable and
 * VerifyCached build on Dialable. Nothing is shared between calls, and time comes in as an
 * argument.
 */
#include "bundle/verify.h"

#include <algorithm>

#include "bundle/canonical.h"
#include "platform/crypto/crypto.h"

namespace bundle {

namespace crypto = platform::crypto;

std::optional<PublicKey> PublicKeyFromBase64(std::string_view text) {
  base::Result<crypto::Bytes> raw = crypto::Base64Decode(text);
  // A failed decode, or any length other than PublicKey's own size, gives nullopt.
  if (!raw || raw->size() != PublicKey().size()) return std::nullopt;
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

bool signatureOK(const PublicKey& key, const Bundle& bundle) {
  if (bundle.Sig.empty()) return false;
  base::Result<crypto::Bytes> sig = crypto::Base64Decode(bundle.Sig);
  if (!sig) return false;
  base::Result<std::string> payload = CanonicalPayload(bundle);
  if (!payload) return false;
  return crypto::Ed25519Verify(key, *payload, *sig);
}

bool Dialable(const PublicKey& key, std::int64_t now, const Bundle& bundle) {
  if (!signatureOK(key, bundle)) return false;
  // now <= Iat + DialableWindow, or now <= Exp; written so that no sum can overflow
  // (Iat > 0, so now - Iat cannot).
  if (bundle.Iat > 0) return now <= bundle.Iat || now - bundle.Iat <= DialableWindow;
  return now <= bundle.Exp;
}

bool VerifyDialable(const Bundle& bundle, const PublicKey& key, std::int64_t now) {
  return Dialable(key, now, bundle);
}

bool VerifyCached(const Bundle& bundle, const PublicKey& key, std::int64_t now,
                  std::int64_t last_seen_v) {
  // V must match exactly; a cached bundle with a higher or a lower V both fail.
  return Dialable(key, now, bundle) && bundle.V == last_seen_v;
}

bool BelongsTo(const Bundle& bundle, std::string_view identity_id) {
  // An empty id never matches, not even a bundle whose IdentityID is also empty.
  return !identity_id.empty() && bundle.IdentityID == identity_id;
}

}  // namespace bundle
