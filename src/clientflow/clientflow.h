#pragma once
// Command dispatch: maps the command word to its flow. Flows return errors and never print them;
// the entry point prints the one final error.
// Thread-compatible; Run is called once, from the main thread.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"
#include "platform/json/json.h"

namespace clientflow {

// The built-in program version, used when the build supplies none.
inline constexpr std::string_view kDefaultVersion = "0.13.0";

// The program version; also the version the bundle request reports.
const std::string& Version();
// Sets both versions; an empty text means kDefaultVersion.
void SetVersion(std::string_view version);

// Runs the proxy engine for `up`.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<> Start() = 0;
  virtual base::Result<> Stop() = 0;
};

// Makes a driver for one engine configuration document.
using NewDriverFunc = std::function<std::unique_ptr<Driver>(const platform::json::Value& doc)>;

// Where the flows read and write; the command line uses the process's standard streams.
struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};
Streams StandardStreams();

// Runs the flow of `word`: fetch, up, export-bundle, trust-install, trust-remove, trust-status.
// Any other word fails with "unknown command %q (use fetch|up|...)".
base::Result<> Run(std::string_view word, const NewDriverFunc& new_driver,
                   const config::Client& client, Streams io = StandardStreams());

}  // namespace clientflow
