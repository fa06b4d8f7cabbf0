#pragma once
// A TLS client that presents a browser's ClientHello: the engine's own TLS 1.3 handshake with a
// hello built from a fingerprint profile, and the ordinary certificate check: the server's chain
// is verified against the system's roots (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply) or, when PEM certificates are given, against those only; the leaf must
// match `server_name`, which is never sent as SNI when it is an IP literal. A server that selects
// no ALPN protocol is accepted; one that selects a protocol not offered is refused. TLS 1.3 only.
// Sessions are resumed as the profile's browser does: the server's tickets are kept per server,
// SNI and ALPN list, each offered once within its lifetime, so a later connection skips the
// certificate exchange (its key shares are still fresh: psk_dhe_ke).
// Thread-safe: one TlsClient serves every connection of an outbound; each handshake runs on its
// caller's strand.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/stream.h"
#include "engine/tls/fingerprint/profile.h"
#include "engine/tls/tls13/client.h"
#include "engine/tls/tls13/session.h"

namespace engine::tls::fingerprint {

struct TlsClientConfig {
  std::string server_name;                   // SNI and verification name
  std::vector<std::string> alpn;             // replaces the profile's ALPN list when non-empty
  std::vector<std::string> certificate_pem;  // joined with "\n"; non-empty: the only roots
  std::string fingerprint;                   // a profile name (profile.h); "" is chrome
  std::string server = {};   // the node's address and port: with the name and ALPN, the ticket key
  bool resume_sessions = true;
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
};

class TlsClient {
 public:
  // Create phase: looks the profile up and parses the PEM roots. Errors: "tls: missing server
  // name", "parse certificate: ...", ErrUnknownFingerprint, ErrNoTls13.
  static Result<std::shared_ptr<const TlsClient>> Create(TlsClientConfig config);

  // Runs the handshake over `next` (owned by the returned stream, or closed on failure) within
  // the handshake timeout. Errors: those of tls13::Handshake ("tls handshake: ..." carrying
  // ErrTimeout on the deadline; "certificate verify failed: ..." for a refused chain). The
  // returned stream treats the end of the stream below without close_notify as ErrUnexpectedEof.
  net::awaitable<Result<std::unique_ptr<Stream>>> Handshake(std::unique_ptr<Stream> next) const;
  // The same, keeping the TLS stream's own type for layers that need its raw access.
  net::awaitable<Result<std::unique_ptr<tls13::Tls13Stream>>> Handshake13(
      std::unique_ptr<Stream> next) const;

  const TlsClientConfig& config() const { return config_; }
  // The tickets kept for later connections (null when resumption is off) and their key, for
  // tests.
  tls13::SessionCache* sessions() const { return sessions_.get(); }
  const std::string& session_key() const { return session_key_; }

 private:
  TlsClient(TlsClientConfig config, Profile profile, tls13::ChainVerifier verify);

  TlsClientConfig config_;
  Profile profile_;
  tls13::ChainVerifier verify_;  // shares its certificate store between connections
  std::string session_key_;
  std::shared_ptr<tls13::SessionCache> sessions_;  // null when sessions are not resumed
};

}  // namespace engine::tls::fingerprint
