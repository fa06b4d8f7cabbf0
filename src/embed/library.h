#pragma once
// The engine driver: runs the proxy engine inside this process from a configuration document.
// The one implementation of clientflow::Driver, through which `up` starts and stops the tunnel.
// Thread-compatible: Start, Stop and SelectedTag are called from one thread; the engine runs its
// own threads between Start and Stop. The driver prints nothing.
#include <memory>
#include <string>

#include "base/result.h"
#include "clientflow/clientflow.h"
#include "platform/json/json.h"

namespace engine {
class Instance;
}

namespace embed {

class LibraryDriver final : public clientflow::Driver {
 public:
  explicit LibraryDriver(platform::json::Value cfg);
  ~LibraryDriver() override;

  // Serialises the document, parses it in a fresh engine context, creates the instance and
  // starts it. Errors wrap the engine's own (its kinds stay recognisable): "parse config: ...",
  // "create engine: ...", "start engine: ...". On failure no instance is kept, so Stop afterwards
  // does nothing. Starting a stopped driver builds a new instance from the same document.
  // REQUIRES: not started.
  base::Result<> Start() override;

  // Closes the running instance and forgets it; returns the close error. Without an instance
  // (never started, failed to start, or already stopped) returns success at once.
  base::Result<> Stop() override;

  // The tag of the node traffic uses now: the current member of the group "auto" when there is
  // such a group, else the tag of the engine's default outbound, else "". "" when not running.
  std::string SelectedTag() const;

 private:
  platform::json::Value cfg_;                   // owned; only read
  std::unique_ptr<engine::Instance> instance_;  // the running engine, or null
};

// The driver factory of the command line: a LibraryDriver for `doc`.
std::unique_ptr<clientflow::Driver> NewLibraryDriver(const platform::json::Value& doc);

}  // namespace embed
