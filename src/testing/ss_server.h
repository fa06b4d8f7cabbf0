#pragma once
// Starts the system's Shadowsocks server (/usr/bin/ss-server) for tests: TCP and UDP, listening
// on 127.0.0.1 on a free port (the same number for both) with one method and password. Stopping (or
// destroying) it ends the process. Thread-compatible.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "testing/process.h"

namespace testing_support {

inline constexpr const char* kSsServerPath = "/usr/bin/ss-server";

class SsServer {
 public:
  // True when the server program is installed (tests skip otherwise).
  static bool Available();
  // Starts the server and waits (at most 5 s) until it accepts connections. Errors carry the
  // server's own output.
  static base::Result<std::unique_ptr<SsServer>> Start(const std::string& method,
                                                       const std::string& password);
  ~SsServer() { Stop(); }

  std::uint16_t port() const { return port_; }
  // Ends the server (SIGTERM, then SIGKILL after a second). Idempotent.
  void Stop();
  std::string Log() const { return process_.ErrSoFar(); }

 private:
  SsServer(Process process, std::uint16_t port) : process_(std::move(process)), port_(port) {}
  Process process_;
  std::uint16_t port_;
  bool stopped_ = false;
};

}  // namespace testing_support
