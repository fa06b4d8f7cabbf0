#pragma once
// A ShadowTLS v3 server for tests, in process, written from the protocol notes (no packaged
// server exists). It relays each client's TLS handshake to a real TLS 1.3 server (the handshake
// server, on 127.0.0.1), tagging and scrambling that server's ApplicationData records when the
// ClientHello's session id carries the password's tag, and switches to the data phase at the
// client's first authentic frame: the frames then carry a Shadowsocks stream served as
// ServeShadowsocks does. A hello without a valid tag is relayed to the handshake server untouched,
// as a real server does for a prober.
// Thread-safe: the accessors and Stop may be called from any thread but the server's own.
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "testing/co_server.h"
#include "testing/shadowsocks_server.h"

namespace testing_support {

struct ShadowTlsServerOptions {
  std::string password;
  std::uint16_t handshake_port = 0;  // the handshake server on 127.0.0.1
  ShadowsocksServerOptions inner;    // what the frames carry
};

class ShadowTlsTestServer {
 public:
  static base::Result<std::unique_ptr<ShadowTlsTestServer>> Start(ShadowTlsServerOptions options);

  std::uint16_t port() const { return server_->port(); }
  int accepted() const { return server_->accepted(); }
  std::string LastError() const { return server_->LastError(); }
  void Stop() { server_->Stop(); }

 private:
  ShadowTlsTestServer() = default;
  std::unique_ptr<CoServer> server_;
};

}  // namespace testing_support
