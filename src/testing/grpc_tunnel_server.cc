/*
 * Runs a Python gRPC tunnel script as a child process for tests. Start writes the test's
 * certificate and key into a fresh temporary directory, picks a port, builds the script's
 * arguments from the options and launches it. It then polls until the port accepts connections.
 * The returned object owns the directory and the process, and Stop (also run by the destructor)
 * sends SIGTERM and waits up to a second.
 */
#include "testing/grpc_tunnel_server.h"

#include <thread>

#include "testing/ports.h"
#include <signal.h>
#include <unistd.h>

namespace testing_support {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string ScriptPath() { return std::string(VELN_TESTING_SOURCE_DIR) + "/grpc_tunnel_server.py"; }

}  // namespace

bool GrpcTunnelServer::Available() {
  // Checking the interpreter first makes a missing python3 return false without spawning anything.
  // The import probe is bounded at 20 seconds and counts only on exit status 0.
  if (::access(kPython, X_OK) != 0) return false;
  base::Result<ProcessOutcome> probe =
      RunProcess({kPython, "-c", "import grpc"}, {}, std::chrono::seconds(20));
  return probe && probe->exit_status == 0;
}

base::Result<std::unique_ptr<GrpcTunnelServer>> GrpcTunnelServer::Start(
    const GrpcTunnelServerOptions& options) {
  base::Result<platform::fs::TempDir> dir = platform::fs::TempDir::Create("veln-grpc-");
  if (!dir) return dir.error().Wrap("start grpc server");
  const std::string cert_path = dir->Path("cert.pem");
  const std::string key_path = dir->Path("key.pem");
  // Both PEM files are written with mode 0600, so the private key is readable only by its owner.
  for (const auto& [path, text] :
       {std::pair{cert_path, options.cert.cert_pem}, std::pair{key_path, options.cert.key_pem}}) {
    base::Result<> written = platform::fs::WriteFile(path, text, 0600);
    if (!written) return written.error().Wrap("start grpc server");
  }
  // A non-zero options.port is used as given; zero asks FreeLoopbackPort for one.
  base::Result<std::uint16_t> port =
      options.port != 0 ? base::Result<std::uint16_t>(options.port) : FreeLoopbackPort();
  if (!port) return port.error().Wrap("start grpc server");
  std::vector<std::string> argv = {kPython,     ScriptPath(),
                                   "--cert",    cert_path,
                                   "--key",     key_path,
                                   "--service", options.service_name,
                                   "--port",    std::to_string(*port),
                                   "--mode",    options.vless ? "vless" : "echo"};
  for (const std::string& id : options.user_ids) {
    argv.push_back("--user");
    argv.push_back(id);
  }
  if (options.abort_after > 0) {
    argv.push_back("--abort-after");
    argv.push_back(std::to_string(options.abort_after));
  }
  base::Result<Process> process = Process::Start(argv, {});
  if (!process) return process.error().Wrap("start grpc server");
  // The object is built before the wait, so any early return below destroys it, and its destructor
  // stops the process.
  std::unique_ptr<GrpcTunnelServer> server(
      new GrpcTunnelServer(std::move(*dir), std::move(*process), *port));
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  // Polls every 20 ms. Process exit is checked before the deadline, so a crashing script is
  // reported at once with its stderr.
  while (!LoopbackAccepts(*port)) {
    if (!server->process_.Running()) {
      return base::Error::Msg("start grpc server: exited: " + server->Log());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error::Msg("start grpc server: not listening after the start timeout: " +
                              server->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

void GrpcTunnelServer::Stop() {
  // stopped_ turns a second Stop, including the destructor's, into a no-op.
  if (stopped_) return;
  stopped_ = true;
  process_.Signal(SIGTERM);
  (void)process_.Wait(std::chrono::milliseconds(1000));
}

}  // namespace testing_support
