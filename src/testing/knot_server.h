#pragma once
// Starts the system's authoritative DNS server (/usr/sbin/knotd) for tests: listening on
// 127.0.0.1 on a free port (never 53), serving zone files the test writes, with its database and
// run directory in a temporary directory removed with the server. It answers over UDP and TCP.
// Thread-compatible.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fs/fs.h"
#include "testing/process.h"

namespace testing_support {

inline constexpr const char* kKnotServerPath = "/usr/sbin/knotd";

// One zone: its origin without the trailing dot ("veln") and the text of its zone file.
struct DnsZone {
  std::string origin;
  std::string text;
};

class KnotServer {
 public:
  // True when the server program is installed (tests skip otherwise).
  static bool Available();
  // Starts the server and waits, bounded by `start_timeout`, until it accepts TCP connections.
  // Errors carry the server's own output.
  static base::Result<std::unique_ptr<KnotServer>> Start(
      const std::vector<DnsZone>& zones,
      std::chrono::milliseconds start_timeout = std::chrono::milliseconds(5000));
  ~KnotServer() { Stop(); }

  std::uint16_t port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends the server (SIGTERM, then SIGKILL after a second). Idempotent.
  void Stop();
  std::string Log() const { return process_.ErrSoFar(); }

 private:
  KnotServer(platform::fs::TempDir dir, Process process, std::uint16_t port)
      : dir_(std::move(dir)), process_(std::move(process)), port_(port) {}
  platform::fs::TempDir dir_;
  Process process_;
  std::uint16_t port_;
  bool stopped_ = false;
};

}  // namespace testing_support
