#pragma once
// A TLS client layer on OpenSSL: wraps a connected stream in TLS (1.2 or 1.3) and returns the
// encrypted stream. The server's chain is verified against the system's roots (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) or, when PEM certificates are given, against
// those only; the leaf must match `server_name` (a DNS name or an IP literal). An IP literal is
// never sent as SNI.
// Thread-safe: one Client serves every connection of an outbound; each handshake runs on its
// caller's strand.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/stream.h"

namespace engine::tls {

struct ClientConfig {
  std::string server_name;                   // SNI and verification name
  std::vector<std::string> alpn;             // in order of preference; empty: none offered
  std::vector<std::string> certificate_pem;  // joined with "\n"; non-empty: the only roots
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Create phase: builds the OpenSSL context and parses the PEM roots. A PEM without a
  // certificate, or one that does not parse, fails with "parse certificate: ...". Given
  // certificates are anchors even when they are not self-signed (a pinned leaf). An empty
  // server name fails ("tls: missing server name"): the leaf could not be checked against it.
  static Result<std::shared_ptr<const Client>> Create(ClientConfig config);
  ~Client();

  // Runs the handshake over `next` (owned by the returned stream, or closed on failure) within
  // the handshake timeout. Errors: "tls handshake: ..." carrying ErrTimeout on the deadline;
  // verification failures name their reason ("certificate verify failed: ...").
  // The returned stream treats the end of the TCP stream without the peer's close_notify as an
  // error of kind ErrUnexpectedEof, so a cut connection is never mistaken for a complete one.
  net::awaitable<Result<std::unique_ptr<Stream>>> Handshake(std::unique_ptr<Stream> next) const;

  const ClientConfig& config() const { return config_; }

 private:
  struct Impl;
  Client(ClientConfig config, std::unique_ptr<Impl> impl);

  ClientConfig config_;
  std::unique_ptr<Impl> impl_;  // the OpenSSL context, immutable after Create
};

}  // namespace engine::tls
