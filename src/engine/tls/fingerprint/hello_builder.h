#pragma once
// Builds one connection's ClientHello from a browser profile: the whole handshake message, once,
// with fresh random, session id, key shares, GREASE values and GREASE-ECH payload, the profile's
// extension permutation and padding. Offers a session ticket for resumption as the browsers do
// (pre_shared_key last, one identity, psk_dhe_ke), never early data.
// Thread-safe: BuildHello keeps no state.
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/tls/fingerprint/profile.h"
#include "engine/tls/tls13/offered_hello.h"
#include "engine/tls/tls13/session.h"

namespace engine::tls::fingerprint {

// The server name cannot be sent as SNI: not printable ASCII, or longer than a DNS name.
inline constexpr base::ErrorKind ErrBadServerName{"invalid TLS server name"};
// An ALPN protocol name is empty or longer than 255 bytes.
inline constexpr base::ErrorKind ErrBadAlpn{"invalid ALPN protocol name"};
// The hello would not fit one TLS record (2^14 bytes).
inline constexpr base::ErrorKind ErrHelloTooLarge{"ClientHello does not fit one TLS record"};

struct HelloParams {
  // Sent as SNI without a trailing dot; omitted when empty or an IP literal.
  std::string server_name;
  // When non-empty, replaces the profile's ALPN list (a profile without ALPN stays without).
  std::vector<std::string> alpn_override;
  // When set and the profile resumes TLS 1.3 sessions (it lists psk_key_exchange_modes), the
  // hello offers this ticket: pre_shared_key as the last extension, after any padding, with the
  // ticket's obfuscated age at `now` and a zero binder for the handshake to fill in
  // (OfferedHello::psk). Profiles that cannot resume ignore it.
  const tls13::SessionTicket* resume = nullptr;
  tls13::SessionTicket::Clock::time_point now = tls13::SessionTicket::Clock::now();
};

// The hello for `profile`. The session id holds 32 random bytes at OfferedHello::kSessionIdOffset,
// for a caller that seals its own value there. Errors: ErrNoTls13 (a TLS 1.2-only profile),
// ErrBadServerName, ErrBadAlpn, ErrHelloTooLarge; key generation and random generator failures.
base::Result<tls13::OfferedHello> BuildHello(const Profile& profile, const HelloParams& params);

}  // namespace engine::tls::fingerprint
