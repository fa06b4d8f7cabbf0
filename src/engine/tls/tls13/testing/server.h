#pragma once
// Test support: a minimal TLS 1.3 server on this module's record layer and key schedule, for
// handshakes OpenSSL cannot serve (X25519MLKEM768, Ed25519 with unoffered schemes, odd record
// shapes) and as the base of protocol test servers. A hook sees the parsed ClientHello and picks
// the certificate chain and signing key; the server then completes an ordinary full handshake
// (no HelloRetryRequest, no client certificates, no tickets) and returns the application-data
// stream. Nothing here is fit for anything but tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/tls/tls13/client.h"
#include "engine/tls/tls13/messages.h"
#include "engine/tls/tls13/testing/test_hello.h"

namespace engine::tls13::testing {

struct ClientHelloView {
  std::span<const std::uint8_t> message;  // the ClientHello handshake message as received
  const ClientHelloFields& fields;        // session id, key shares, names, ... (spans into it)
};

struct ServerIdentity {
  std::vector<std::vector<std::uint8_t>> chain_der;  // leaf first
  PkeyPtr key;  // signs CertificateVerify: Ed25519 (0x0807), ECDSA or RSA-PSS
};

// Sees the ClientHello; an error aborts the handshake (with a handshake_failure alert).
using HelloHook = std::function<base::Result<ServerIdentity>(const ClientHelloView&)>;

struct ServerOptions {
  HelloHook on_hello;
  std::vector<std::string> alpn;  // in preference order; none selected when nothing matches
  std::vector<std::uint16_t> cipher_suites = {0x1301, 0x1302, 0x1303};  // in preference order
  // In preference order: the first group the client sent a share for is used.
  std::vector<std::uint16_t> groups = {kGroupX25519MlKem768, kGroupX25519, kGroupSecp256r1};
  bool send_change_cipher_spec = true;       // after the ServerHello
  bool coalesce_flight = true;               // EncryptedExtensions..Finished in one record
  std::size_t handshake_record_padding = 0;  // zero bytes after each handshake record's content
  int empty_records_after_handshake = 0;     // empty application-data records after the flight
  // Rewrites the encrypted flight (EncryptedExtensions, Certificate, CertificateVerify, Finished:
  // one message each) after the transcript is taken: a rewritten flight reaches the client's
  // parsers, not past its Finished check. For fuzzing and tests of hostile servers.
  std::function<void(std::vector<std::vector<std::uint8_t>>&)> rewrite_flight;
  // Records sent under the application keys once the client's Finished verifies, each a content
  // type and its plaintext (KeyUpdate, NewSessionTicket, application data, alerts, anything).
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> after_handshake;
};

// Runs the server side over `next`. Errors: "tls server handshake: ...".
net::awaitable<Result<std::unique_ptr<Tls13Stream>>> ServerHandshake(std::unique_ptr<Stream> next,
                                                                     ServerOptions options);

}  // namespace engine::tls13::testing
