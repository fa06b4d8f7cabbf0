#pragma once
// An in-process TLS server (OpenSSL) on 127.0.0.1, on a port the system chooses, served by one
// thread of its own: it stands for an ordinary website in tests. It records every byte it
// decrypts, per connection, and answers each HTTP/1.1 request head with a small page. It issues
// TLS 1.3 session tickets (OpenSSL's defaults), records whether each handshake resumed a session,
// and keeps every ClientHello it received as sent.
// Thread-safe: the accessors and Stop may be called from any thread but the server's own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/test_ca.h"

namespace testing_support {

struct RecordingTlsServerOptions {
  CertKeyPem cert;                               // the leaf and its key
  std::vector<std::string> alpn = {"http/1.1"};  // selected from the client's offer, in order
  std::string page = {};                         // the answer's body; empty: kPage
  bool close_after_reply = false;                // "Connection: close", then close
};

class RecordingTlsServer {
 public:
  inline static const std::string kPage = "<!doctype html><title>site</title><p>a real site\n";

  static base::Result<std::unique_ptr<RecordingTlsServer>> Start(RecordingTlsServerOptions options);

  RecordingTlsServer(const RecordingTlsServer&) = delete;
  RecordingTlsServer& operator=(const RecordingTlsServer&) = delete;
  // Stop().
  ~RecordingTlsServer();

  std::uint16_t port() const { return port_; }
  // Connections accepted, and those whose TLS handshake completed.
  int connections() const;
  int handshakes() const;
  // What each connection with a completed handshake sent, decrypted, in handshake order.
  std::vector<std::string> Received() const;
  // Whether each completed handshake resumed a session (SSL_session_reused), in handshake order.
  std::vector<bool> Resumed() const;
  // Every ClientHello handshake message received (header included), in arrival order.
  std::vector<std::vector<std::uint8_t>> ClientHellos() const;

  // Stops the thread; on return the listener and every connection are closed. Idempotent.
  void Stop();

  struct Impl;

 private:
  RecordingTlsServer(std::unique_ptr<Impl> impl, std::uint16_t port);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace testing_support
