#pragma once
// Starts the system's v2ray (/usr/bin/v2ray) for tests as a VLESS-over-TLS server (or
// VLESS-over-WebSocket-over-TLS with `ws_path`): listening on
// 127.0.0.1 on a free port, with a certificate the test made and the given user ids (no flow),
// relaying what its users ask for directly. Its configuration and logs live in a temporary
// directory removed with the server. Stopping (or destroying) it ends the process.
// Thread-compatible.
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

inline constexpr const char* kV2rayServerPath = "/usr/bin/v2ray";

struct V2rayVlessServerOptions {
  CertKeyPem cert;                                 // the server's leaf and key
  std::vector<std::string> user_ids;               // UUID text; at least one
  std::string ws_path = {};                        // non-empty: WebSocket at this path
  std::uint16_t port = 0;                          // 0: a free port
  std::chrono::milliseconds start_timeout{10000};  // until the port accepts connections
};

class V2rayVlessServer {
 public:
  // True when the server program is installed (tests skip otherwise).
  static bool Available();
  // Checks the configuration with the program itself, starts it and waits, bounded by
  // `start_timeout`, until it accepts connections. Errors carry the program's own output.
  static base::Result<std::unique_ptr<V2rayVlessServer>> Start(
      const V2rayVlessServerOptions& options);

  ~V2rayVlessServer() { Stop(); }

  std::uint16_t port() const { return port_; }
  // Ends the server (SIGTERM, then SIGKILL after a second). Idempotent.
  void Stop();
  // The program's error log and standard error so far.
  std::string Log() const;

 private:
  V2rayVlessServer(platform::fs::TempDir dir, Process process, std::uint16_t port)
      : dir_(std::move(dir)), process_(std::move(process)), port_(port) {}

  platform::fs::TempDir dir_;
  Process process_;
  std::uint16_t port_;
  bool stopped_ = false;
};

}  // namespace testing_support
