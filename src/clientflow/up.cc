#include "clientflow/up.h"

#include <chrono>
#include <memory>
#include <ostream>

#include "clientflow/flows.h"
#include "clientflow/internet.h"
#include "firstcontact/advice.h"
#include "tunnelcheck/tunnelcheck.h"
#include <pthread.h>
#include <signal.h>

namespace clientflow {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks the stop signals in this thread (and so in every thread it starts from now on).
void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits for SIGINT or SIGTERM. REQUIRES: BlockStopSignals() ran on this thread.
void WaitForStopSignal() {
  const sigset_t set = StopSignals();
  int sig = 0;
  // sigwait fails only for an invalid set; retry in case a platform reports EINTR.
  while (sigwait(&set, &sig) != 0) {
  }
}

void WriteLine(std::ostream& os, const std::string& line) {
  os << line;
  os.flush();
}

}  // namespace

LogFunc StreamLog(Streams io) {
  return [io](bool warn, std::string_view message) {
    WriteLine(warn ? io.err : io.out, "veln: " + std::string(message) + "\n");
  };
}

base::Result<> up(const NewDriverFunc& new_driver, const config::Client& client,
                  const bundle::Bundle& bundle, Streams io, const UpOptions& options) {
  const LogFunc log = StreamLog(io);
  // Before the alt-TLS service's and the engine's threads exist, so that they inherit the mask.
  if (!options.wait_for_stop) BlockStopSignals();
  base::Result<VelnInternet> internet = StartVelnInternet(bundle.ZoneListVersion, log, client);
  if (!internet) return internet.error();
  // The service stops on every way out, after the engine.
  struct StopService {
    altls::Service* service;
    ~StopService() {
      if (service != nullptr) service->Stop();
    }
  } stop_service{internet->service.get()};
  const engineconf::AltTLSBridge& bridge = internet->bridge;

  engineconf::Options engine_options;
  engine_options.Listen = client.SocksListen;
  engine_options.ListenPort = client.SocksPort;
  engine_options.DefaultTag = client.FinalTag;
  engine_options.AltTLS = bridge;
  base::Result<platform::json::Value> doc =
      engineconf::BuildClientConfig(bundle.Nodes, engine_options);
  if (!doc) return doc.error();

  std::unique_ptr<Driver> driver = new_driver(*doc);
  if (!driver) return base::Error::Msg("no engine driver");
  if (base::Result<> r = driver->Start(); !r) return r.error();

  WriteLine(io.out, "SOCKS5: " + client.SocksListen + ":" + std::to_string(client.SocksPort) +
                        "   (Ctrl-C to stop)\n");

  // The host in square brackets when it is an IPv6 address; the port as configured (the engine
  // has accepted it by now).
  const bool v6 = client.SocksListen.find(':') != std::string::npos;
  const std::string proxy_addr = (v6 ? "[" + client.SocksListen + "]" : client.SocksListen) + ":" +
                                 std::to_string(client.SocksPort);
  const tunnelcheck::Verdict verdict =
      tunnelcheck::Check(proxy_addr, options.probe_url, std::chrono::milliseconds(0));
  if (verdict.OK()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(verdict.Took).count();
    WriteLine(io.out, "tunnel check: traffic is getting through (" + std::to_string(ms) + "ms)\n");
  } else {
    WriteLine(io.err, "tunnel check: " + verdict.Title + "\n         " + verdict.Detail + " " +
                          verdict.Advice + "\n");
  }

  const bundle::Advice advice =
      firstcontact::UpdateAdviceFor(client.StateDir, Version(), client.SigningPubkey,
                                    client.GovernancePubkey, client.GovernanceFloorEpoch);
  if (!advice.level.empty()) {
    WriteLine(io.err, updateLine(advice.level, advice.version, advice.reason) + "\n");
  }

  if (internet->service) {
    const auto [http_port, https_port] = internet->service->Ports();
    WriteLine(io.out, std::string("veln internet: on (bridge ") + kAltTLSListen + ":" +
                          std::to_string(http_port) + ", passthrough " + kAltTLSListen + ":" +
                          std::to_string(https_port) + ")\n");
  }

  if (options.wait_for_stop) {
    options.wait_for_stop();
  } else {
    WaitForStopSignal();
  }
  WriteLine(io.out, "\nstopping...\n");
  return driver->Stop();
}

}  // namespace clientflow
