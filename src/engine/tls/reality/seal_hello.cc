#include <array>

#include <openssl/crypto.h>

#include "engine/tls/reality/reality.h"
#include "engine/tls/tls13/key_share.h"
#include "engine/tls/tls13/offered_hello.h"

namespace engine::tls::reality {

base::Result<AuthKey> SealSessionId(tls13::OfferedHello& hello, const PublicKey& server_key,
                                    const ShortId& short_id, ClientVersion version,
                                    std::uint32_t unix_time) {
  static_assert(tls13::OfferedHello::kSessionIdOffset == kSessionIdOffset);
  // The server looks for a stand-alone X25519 share first and only then for the hybrid's X25519
  // half, so the key must be chosen in that order even when the hybrid share comes first.
  const tls13::KeyShare* chosen = nullptr;
  for (const tls13::KeyShare& share : hello.key_shares) {
    if (share.group() == tls13::kGroupX25519) {
      chosen = &share;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const tls13::KeyShare& share : hello.key_shares) {
      if (share.group() == tls13::kGroupX25519MlKem768) {
        chosen = &share;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    return base::Error(
        ErrUnsuitableHello,
        "reality: client hello offers neither an X25519 nor an X25519MLKEM768 share");
  }
  auto shared = chosen->X25519Agree(std::span<const std::uint8_t, 32>(server_key));
  if (!shared) return shared.error().Also(ErrCryptoFailure).Wrap("reality: x25519");
  base::Result<AuthKey> key = SealSessionIdWithSecret(
      hello.message, std::span<const std::uint8_t, 32>(*shared), short_id, version, unix_time);
  OPENSSL_cleanse(shared->data(), shared->size());
  return key;
}

}  // namespace engine::tls::reality
