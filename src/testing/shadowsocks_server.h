#pragma once
// A Shadowsocks server for tests, in process, written from the protocol notes: the classic AEAD
// methods and the 2022 ones (which no packaged server offers). It reads the request header,
// connects to the target (tests give loopback targets only) and relays; the 2022 response
// carries its header with the target's first bytes. A connection whose first bytes do not open
// is closed without a word.
// Thread-safe: the accessors and Stop may be called from any thread but the server's own.
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "engine/core/stream.h"
#include "testing/co_server.h"

namespace testing_support {

struct ShadowsocksServerOptions {
  std::string method;
  std::string password;
  // 2022: the time the server puts in its responses, relative to its clock (to test skew).
  std::int64_t clock_offset_seconds = 0;
};

// Serves one Shadowsocks connection over `s`; the ShadowTLS test server hands its inner stream
// here. Returns the error the connection ended with, if any.
engine::net::awaitable<base::Result<void>> ServeShadowsocks(std::unique_ptr<engine::Stream> s,
                                                            const ShadowsocksServerOptions& options);

class ShadowsocksTestServer {
 public:
  // Errors: an unknown method or a bad 2022 key; a failed bind.
  static base::Result<std::unique_ptr<ShadowsocksTestServer>> Start(
      ShadowsocksServerOptions options);

  std::uint16_t port() const { return server_->port(); }
  int accepted() const { return server_->accepted(); }
  std::string LastError() const { return server_->LastError(); }
  void Stop() { server_->Stop(); }

 private:
  ShadowsocksTestServer() = default;
  std::unique_ptr<CoServer> server_;
};

}  // namespace testing_support
