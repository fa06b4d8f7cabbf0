// engine_proxy: the engine in process from a configuration document, for node_bench.sh's
// Shadowsocks row (a bundle names no plain Shadowsocks node, so `veln-client up` cannot carry
// one). Usage: engine_proxy DOCUMENT. Once the document's first mixed inbound listens it prints
// "SOCKS5: HOST:PORT" and flushes; it runs until SIGINT or SIGTERM, then closes the engine.
#include <cstdio>
#include <iostream>
#include <string>

#include "engine/engine.h"
#include "platform/fs/fs.h"
#include <signal.h>

namespace {

int Fail(const std::string& message) {
  std::cerr << "engine_proxy: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: engine_proxy DOCUMENT\n";
    return 2;
  }
  auto doc = platform::fs::ReadFile(argv[1]);
  if (!doc) return Fail(doc.error().message());

  // Blocked before the engine's threads start, so that they inherit the mask and the signals
  // are taken here, by sigwait, and nowhere else.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return Fail("cannot block signals");

  const engine::Context context = engine::NewContext();
  auto options = engine::Parse(context, *doc);
  if (!options) return Fail(options.error().message());
  auto instance = engine::Instance::Create(context, *options);
  if (!instance) return Fail(instance.error().message());
  if (auto s = (*instance)->Start(); !s) return Fail(s.error().message());
  const auto endpoint = (*instance)->MixedEndpoint();
  if (!endpoint) return Fail("the document has no mixed inbound");
  std::cout << "SOCKS5: " << endpoint->address().to_string() << ":" << endpoint->port()
            << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  if (auto c = (*instance)->Close(); !c) return Fail(c.error().message());
  return 0;
}
