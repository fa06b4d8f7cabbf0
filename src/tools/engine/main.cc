// veln-engine: the proxy engine on a configuration document of one's own, for front-end
// developers and tests.
//   veln-engine check FILE   parses the document and builds the engine without opening anything
//   veln-engine run FILE     runs it until SIGINT or SIGTERM, then stops it cleanly
// Errors are printed as the client's engine driver wraps them ("parse config: ...", "create
// engine: ...", "start engine: ..."), after "veln-engine: ", with exit status 1; a wrong command
// line prints the usage with exit status 2.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/engine.h"
#include "platform/fs/fs.h"
#include <signal.h>

namespace {

constexpr char kUsage[] = "usage: veln-engine check FILE\n       veln-engine run FILE\n";

int Fail(const base::Error& e) {
  std::fprintf(stderr, "veln-engine: %s\n", e.message().c_str());
  return 1;
}

base::Result<std::unique_ptr<engine::Instance>> Build(const std::string& path) {
  base::Result<std::string> text = platform::fs::ReadFile(path);
  if (!text) return text.error().Wrap("read " + path);
  const engine::Context context = engine::NewContext();
  base::Result<engine::option::Options> options = engine::Parse(context, *text);
  if (!options) return options.error().Wrap("parse config");
  base::Result<std::unique_ptr<engine::Instance>> instance =
      engine::Instance::Create(context, *options);
  if (!instance) return instance.error().Wrap("create engine");
  return instance;
}

int Run(const std::string& path) {
  // Blocked before any engine thread exists, so every thread inherits the mask and the signals
  // wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  base::Result<std::unique_ptr<engine::Instance>> instance = Build(path);
  if (!instance) return Fail(instance.error());
  if (base::Result<void> started = (*instance)->Start(); !started) {
    (void)(*instance)->Close();
    return Fail(started.error().Wrap("start engine"));
  }
  std::fprintf(stderr, "veln-engine: running %s (Ctrl-C to stop)\n", path.c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  if (base::Result<void> closed = (*instance)->Close(); !closed) {
    return Fail(closed.error().Wrap("stop engine"));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string_view command = argv[1];
  const std::string path = argv[2];
  if (command == "check") {
    base::Result<std::unique_ptr<engine::Instance>> instance = Build(path);
    if (!instance) return Fail(instance.error());
    std::printf("%s: ok\n", path.c_str());
    return 0;
  }
  if (command == "run") return Run(path);
  std::fputs(kUsage, stderr);
  return 2;
}
