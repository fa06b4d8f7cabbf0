#pragma once
// Shared by the end-to-end tests: TLS material from a throwaway CA, test control planes run as
// separate processes from answer scripts, and the real veln-client run with exactly the
// environment a test gives it.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "testing/process.h"

namespace integration {

// Paths of the binaries under test, set by the build.
inline constexpr char kClientBinary[] = VELN_CLIENT_BINARY;
inline constexpr char kControlPlaneBinary[] = VELN_CONTROL_PLANE_BINARY;

// A throwaway CA, its root in a PEM file for SSL_CERT_FILE, and a leaf for 127.0.0.1 and
// localhost as PEM files for the control planes.
struct TlsFiles {
  platform::fs::TempDir dir;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;

  static base::Result<TlsFiles> Create();
};

// The sanitizer settings of the test's own environment, passed on to the programs it runs.
std::vector<std::string> SanitizerEnv();

// One veln-test-control-plane process. Stopping it (SIGTERM) is part of every test: it must
// exit with status 0.
class ControlPlane {
 public:
  // Writes `script` to a file, starts the control plane on a port the system chooses and waits
  // (a bounded time) until it has written that port.
  static base::Result<ControlPlane> Start(const TlsFiles& tls, const std::string& script);
  // Start, for a test that cannot go on without it: a failure is printed and ends the process.
  static std::unique_ptr<ControlPlane> MustStart(const TlsFiles& tls, const std::string& script);

  ControlPlane(ControlPlane&&) = default;
  ControlPlane& operator=(ControlPlane&&) = default;

  // "https://127.0.0.1:<port>"
  const std::string& url() const { return url_; }
  // Every bundle request body so far, in arrival order (the secret redacted).
  std::vector<platform::json::Value> Requests() const;
  // SIGTERM, then the outcome (killed after `deadline`).
  testing_support::ProcessOutcome Stop(std::chrono::milliseconds deadline);

 private:
  ControlPlane(platform::fs::TempDir dir, testing_support::Process process, std::string url)
      : dir_(std::move(dir)), process_(std::move(process)), url_(std::move(url)) {}

  platform::fs::TempDir dir_;  // script, port file and request log
  testing_support::Process process_;
  std::string url_;
};

}  // namespace integration
