#pragma once
// The `up` flow: builds the engine's configuration document from a verified bundle, starts the
// engine through the driver, checks that traffic crosses the tunnel, prints update advice, and
// runs until SIGINT or SIGTERM, then stops the engine.
// Thread-compatible: called once, from the command's thread. With the default stop wait it blocks
// SIGINT and SIGTERM in the calling thread before the engine starts, so that every thread started
// later inherits the mask and the two signals reach only this flow's wait; they stay blocked
// until the process ends, so a second interrupt while stopping has no effect.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bundle/bundle.h"
#include "clientflow/clientflow.h"
#include "config/config.h"
#include "engineconf/config.h"

namespace clientflow {

// The two-level log of `up`: "veln: MESSAGE" on io.err for a warning, on io.out otherwise, each
// line written whole.
using LogFunc = std::function<void(bool warn, std::string_view message)>;
LogFunc StreamLog(Streams io);

// Knobs of `up` that only tests change; the defaults are what the program does.
struct UpOptions {
  // What the tunnel check requests through the local proxy.
  std::string probe_url = std::string(engineconf::kDefaultProbeURL);
  // Blocks until the tunnel should stop. Empty: block SIGINT and SIGTERM before the engine
  // starts and wait for either.
  std::function<void()> wait_for_stop{};
};

// Runs `up` with the verified `bundle`. Errors of BuildClientConfig and of the driver's Start are
// returned unchanged (nothing more is printed after them); the tunnel check and the update advice
// only print. After the stop, the result is that of the driver's Stop.
base::Result<> up(const NewDriverFunc& new_driver, const config::Client& client,
                  const bundle::Bundle& bundle, Streams io, const UpOptions& options = {});

}  // namespace clientflow
