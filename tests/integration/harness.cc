/*
 * Gives the end-to-end tests their fixtures. TlsFiles::Create writes a fresh CA root and one
 * issued leaf into a temporary directory. ControlPlane::Start takes those paths and an answer
 * script, launches the control-plane binary with the caller's sanitizer settings, and polls for
 * the port file that signals readiness. Once the control plane is running, Requests reads the
 * request log it writes into the same directory, and Stop ends the process with SIGTERM.
 */
#include "tests/integration/harness.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "testing/test_ca.h"
#include <signal.h>

namespace integration {

namespace fs = platform::fs;
namespace json = platform::json;

base::Result<TlsFiles> TlsFiles::Create() {
  base::Result<fs::TempDir> dir = fs::TempDir::Create("veln-tls-");
  if (!dir) return dir.error();
  base::Result<testing_support::TestCa> ca = testing_support::TestCa::Create();
  if (!ca) return ca.error();
  base::Result<testing_support::CertKeyPem> leaf = ca->Issue();
  if (!leaf) return leaf.error();
  // Designated initializers must name every field in order; the paths start empty and are filled
  // from the moved directory, since Path must be called on the object that owns it.
  TlsFiles files{.dir = std::move(*dir), .ca_file = "", .cert_file = "", .key_file = ""};
  files.ca_file = files.dir.Path("ca.pem");
  files.cert_file = files.dir.Path("cert.pem");
  files.key_file = files.dir.Path("key.pem");
  if (base::Result<> r = ca->WriteCertFile(files.ca_file); !r) return r.error();
  // Both the certificate and the private key are written owner-only (0600).
  if (base::Result<> r = fs::WriteFile(files.cert_file, leaf->cert_pem, 0600); !r) {
    return r.error();
  }
  if (base::Result<> r = fs::WriteFile(files.key_file, leaf->key_pem, 0600); !r) return r.error();
  return files;
}

std::vector<std::string> SanitizerEnv() {
  std::vector<std::string> env;
  // Only variables that are set are forwarded, as "NAME=value"; a variable set to an empty value
  // still yields "NAME=".
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

base::Result<ControlPlane> ControlPlane::Start(const TlsFiles& tls, const std::string& script) {
  base::Result<fs::TempDir> dir = fs::TempDir::Create("veln-cp-");
  if (!dir) return dir.error();
  const std::string script_file = dir->Path("script.json");
  const std::string port_file = dir->Path("port");
  if (base::Result<> r = fs::WriteFile(script_file, script, 0600); !r) return r.error();

  // The script, the port file and the request log all live in the control plane's own temporary
  // directory, which the returned object keeps.
  base::Result<testing_support::Process> process = testing_support::Process::Start(
      {kControlPlaneBinary, "serve", "--script", script_file, "--cert", tls.cert_file, "--key",
       tls.key_file, "--port-file", port_file, "--log", dir->Path("requests.jsonl")},
      SanitizerEnv());
  if (!process) return process.error();

  // The port file appears once the listener is bound; give up after ten seconds.
  for (int i = 0; i < 400; ++i) {
    // 400 polls of 25 ms give the ten-second bound; the first successful read is taken as the
    // port, with surrounding whitespace trimmed.
    if (base::Result<std::string> port = fs::ReadFile(port_file)) {
      const std::string url = "https://127.0.0.1:" + std::string(base::TrimSpace(*port));
      return ControlPlane(std::move(*dir), std::move(*process), url);
    }
    // An early exit is reported at once, with Wait's error text, rather than waiting out the whole
    // bound.
    if (!process->Running()) {
      return base::Error::Msg("control plane exited: " + process->Wait({}).err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return base::Error::Msg("control plane did not start: " + process->ErrSoFar());
}

// The log is reread on every call, so later calls also see requests that arrived since; if there
// is no log yet, the result is empty.
std::vector<json::Value> ControlPlane::Requests() const {
  std::vector<json::Value> requests;
  base::Result<std::string> log = fs::ReadFile(dir_.Path("requests.jsonl"));
  if (!log) return requests;
  for (std::string_view line : base::Split(*log, '\n')) {
    if (line.empty()) continue;
    base::Result<json::Value> v = json::Parse(line);
    // A line that is not valid JSON is kept as a JSON string, so the result still has one entry
    // per non-empty line.
    requests.push_back(v ? std::move(*v) : json::Value::String(std::string(line)));
  }
  return requests;
}

testing_support::ProcessOutcome ControlPlane::Stop(std::chrono::milliseconds deadline) {
  process_.Signal(SIGTERM);
  return process_.Wait(deadline);
}

std::unique_ptr<ControlPlane> ControlPlane::MustStart(const TlsFiles& tls,
                                                      const std::string& script) {
  base::Result<ControlPlane> cp = Start(tls, script);
  if (!cp) {
    std::fprintf(stderr, "cannot start a control plane: %s\n", cp.error().message().c_str());
    // Aborting, rather than returning, stops a test that cannot run without the control plane.
    std::abort();
  }
  return std::make_unique<ControlPlane>(std::move(*cp));
}

}  // namespace integration
