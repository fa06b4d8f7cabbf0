#pragma once
// Signature and dialability checks of bundles, and the decoding of public keys.
// Pure functions; thread-safe; time is passed in, never read. None of these say why they refuse:
// the callers choose the messages users see.
#include <cstdint>
#include <optional>
#include <string_view>

#include "bundle/bundle.h"

namespace bundle {

// Standard base64 with "=" padding required; line breaks inside the text are skipped. nullopt
// unless the text decodes to exactly 32 bytes.
std::optional<PublicKey> PublicKeyFromBase64(std::string_view text);

// True when Sig is present, is standard base64 and verifies over CanonicalPayload(bundle) with
// `key` as plain Ed25519.
bool signatureOK(const PublicKey& key, const Bundle& bundle);

// signatureOK, and `now` within the dialable window: now <= Iat + DialableWindow when Iat > 0
// (whatever Exp says), else now <= Exp. Both bounds inclusive.
bool Dialable(const PublicKey& key, std::int64_t now, const Bundle& bundle);

// The check applied to every freshly fetched bundle; the same test as Dialable.
bool VerifyDialable(const Bundle& bundle, const PublicKey& key, std::int64_t now);

// The check applied to the cached bundle: Dialable, and its V equals `last_seen_v`.
bool VerifyCached(const Bundle& bundle, const PublicKey& key, std::int64_t now,
                  std::int64_t last_seen_v);

// True when `identity_id` is not empty and equals the bundle's IdentityID byte for byte.
bool BelongsTo(const Bundle& bundle, std::string_view identity_id);

}  // namespace bundle
