#pragma once
// An AnyTLS server for tests, in process, written from the protocol notes (no packaged server
// exists): TLS 1.3 on the engine's test server side with a certificate the test gives, the
// password check of packet 0, the session's frames (Settings, SYN with the address in the first
// PSH, PSH, FIN, heartbeats), SYNACK and ServerSettings for version-2 clients, and its own
// padding scheme sent to clients that use another. Streams connect to loopback targets only. A
// wrong password closes the connection.
// Thread-safe: the accessors and Stop may be called from any thread but the server's own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "testing/co_server.h"
#include "testing/test_ca.h"

namespace testing_support {

struct AnyTlsServerOptions {
  CertKeyPem cert;
  std::string password;
  std::string padding_scheme;  // empty: the default scheme
};

class AnyTlsTestServer {
 public:
  static base::Result<std::unique_ptr<AnyTlsTestServer>> Start(AnyTlsServerOptions options);

  std::uint16_t port() const { return server_->port(); }
  // TLS connections (sessions) accepted so far.
  int sessions() const { return server_->accepted(); }
  // Streams opened so far, over all sessions.
  int streams() const { return *streams_; }
  std::string LastError() const { return server_->LastError(); }
  void Stop() { server_->Stop(); }

 private:
  AnyTlsTestServer() = default;
  std::shared_ptr<std::atomic<int>> streams_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<CoServer> server_;
};

}  // namespace testing_support
