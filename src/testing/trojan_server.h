#pragma once
// Starts the system's Trojan server (/usr/bin/trojan) for tests: listening on 127.0.0.1 on a
// free port, with a certificate the test made, the given passwords, and a fallback the server
// hands unrecognised connections to. Its configuration lives in a temporary directory removed
// with the server. Stopping (or destroying) it ends the process.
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

inline constexpr const char* kTrojanServerPath = "/usr/bin/trojan";

struct TrojanServerOptions {
  CertKeyPem cert;                     // the server's leaf and key
  std::vector<std::string> passwords;  // at least one
  std::uint16_t fallback_port = 0;     // on 127.0.0.1: where unrecognised connections go
  std::vector<std::string> alpn = {"http/1.1"};
  std::chrono::milliseconds start_timeout{5000};  // until the port accepts connections
};

class TrojanServer {
 public:
  // True when the server program is installed (tests skip otherwise).
  static bool Available();
  // Starts the server and waits, bounded by `start_timeout`, until it accepts connections.
  // Errors carry the server's own output.
  static base::Result<std::unique_ptr<TrojanServer>> Start(const TrojanServerOptions& options);

  ~TrojanServer() { Stop(); }

  std::uint16_t port() const { return port_; }
  // Ends the server (SIGTERM, then SIGKILL after a second). Idempotent.
  void Stop();
  // Everything the server has written to standard error so far (its log).
  std::string Log() const { return process_.ErrSoFar(); }

 private:
  TrojanServer(platform::fs::TempDir dir, Process process, std::uint16_t port)
      : dir_(std::move(dir)), process_(std::move(process)), port_(port) {}

  platform::fs::TempDir dir_;
  Process process_;
  std::uint16_t port_;
  bool stopped_ = false;
};

}  // namespace testing_support
