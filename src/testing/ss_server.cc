#include "testing/ss_server.h"

#include <thread>

#include "testing/ports.h"
#include <signal.h>
#include <unistd.h>

namespace testing_support {

bool SsServer::Available() { return ::access(kSsServerPath, X_OK) == 0; }

base::Result<std::unique_ptr<SsServer>> SsServer::Start(const std::string& method,
                                                        const std::string& password) {
  base::Result<std::uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error().Wrap("start ss-server");
  base::Result<Process> process =
      Process::Start({kSsServerPath, "-s", "127.0.0.1", "-p", std::to_string(*port), "-k", password,
                      "-m", method, "-t", "60", "--no-delay", "-u"},
                     {});
  if (!process) return process.error().Wrap("start ss-server");
  std::unique_ptr<SsServer> server(new SsServer(std::move(*process), *port));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!LoopbackAccepts(*port)) {
    if (!server->process_.Running()) {
      return base::Error::Msg("start ss-server: exited: " + server->Log());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error::Msg("start ss-server: not listening after 5 s: " + server->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

void SsServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  process_.Signal(SIGTERM);
  (void)process_.Wait(std::chrono::milliseconds(1000));
}

}  // namespace testing_support
