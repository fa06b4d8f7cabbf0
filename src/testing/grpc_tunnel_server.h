#pragma once
// Starts grpc_tunnel_server.py (beside this file; python3 with the system's grpcio) for tests: a
// gRPC tunnel server on 127.0.0.1 on a free port with TLS and a certificate the test made,
// echoing or relaying VLESS to loopback destinations. Stopping (or destroying) it ends the
// process. Thread-compatible.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fs/fs.h"
#include "testing/process.h"
#include "testing/test_ca.h"

namespace testing_support {

struct GrpcTunnelServerOptions {
  CertKeyPem cert = {};                    // the server's leaf and key
  std::string service_name = {};           // the tunnel's service
  bool vless = false;                      // false: echo
  std::vector<std::string> user_ids = {};  // VLESS user ids (UUID text)
  std::size_t abort_after = 0;             // non-zero: each tunnel fails after this many bytes down
  std::uint16_t port = 0;                  // 0: a free port
  std::chrono::milliseconds start_timeout{20000};
};

class GrpcTunnelServer {
 public:
  // True when python3 and its grpc module are installed (tests skip otherwise).
  static bool Available();
  static base::Result<std::unique_ptr<GrpcTunnelServer>> Start(
      const GrpcTunnelServerOptions& options);

  ~GrpcTunnelServer() { Stop(); }

  std::uint16_t port() const { return port_; }
  // SIGTERM, then SIGKILL after a second. Idempotent.
  void Stop();
  std::string Log() const { return process_.ErrSoFar(); }

 private:
  GrpcTunnelServer(platform::fs::TempDir dir, Process process, std::uint16_t port)
      : dir_(std::move(dir)), process_(std::move(process)), port_(port) {}

  platform::fs::TempDir dir_;
  Process process_;
  std::uint16_t port_;
  bool stopped_ = false;
};

}  // namespace testing_support
