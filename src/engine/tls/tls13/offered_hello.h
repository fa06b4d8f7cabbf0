#pragma once
// What a ClientHello builder hands to the TLS 1.3 handshake: the exact message to send and the
// private state behind it. The handshake sends `message` unchanged and checks the server's
// choices against the offered lists.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/tls/tls13/key_share.h"
#include "engine/tls/tls13/secret_bytes.h"

namespace engine::tls13 {

struct OfferedHello {
  // The ClientHello handshake message: 01, uint24 length, body; sent as is.
  std::vector<std::uint8_t> message;
  // legacy_session_id (32 bytes) at [39, 71).
  static constexpr std::size_t kSessionIdOffset = 39;
  // Private halves in wire order (GREASE entries not included).
  std::vector<KeyShare> key_shares;
  std::vector<std::uint16_t> cipher_suites;         // offered, GREASE removed
  std::vector<std::uint16_t> signature_algorithms;  // offered, GREASE removed
  std::vector<std::string> alpn;                    // offered

  // Resumption: `message` ends with a pre_shared_key extension offering one identity, whose
  // binder (zeros, of the suite's hash length) the handshake fills in before sending.
  struct Psk {
    std::uint16_t cipher_suite = 0;  // the suite of the session: its hash keys the binder
    SecretBytes secret;
  };
  std::optional<Psk> psk;
};

}  // namespace engine::tls13
