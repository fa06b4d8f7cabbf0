// veln-client: one command word, settings from the environment, one error line on failure.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "clientflow/clientflow.h"
#include "config/config.h"
#include "embed/library.h"

#ifndef VELN_VERSION
#define VELN_VERSION ""
#endif

namespace {

// Ends the process without running static destructors or atexit handlers: a fetch task that lost
// its race may still be inside the HTTP or TLS library, and must neither find that library torn
// down under it nor hold the exit up.
[[noreturn]] void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  clientflow::SetVersion(VELN_VERSION);
  if (argc < 2) {
    std::cerr << "usage: veln-client {fetch|up|export-bundle|trust-install|trust-remove|"
                 "trust-status}\n";
    return 2;
  }
  auto client = config::FromEnv();
  if (!client) {
    std::cerr << "error: " << client.error().message() << "\n";
    return 1;
  }
  if (auto r = clientflow::Run(argv[1], embed::NewLibraryDriver, *client); !r) {
    std::cout.flush();
    std::cerr << "error: " << r.error().message() << "\n";
    Exit(1);
  }
  Exit(0);
}
