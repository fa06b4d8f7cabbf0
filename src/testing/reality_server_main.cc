// veln-test-reality-server: a REALITY + VLESS node on 127.0.0.1 for benchmarks and manual runs,
// served until SIGINT or SIGTERM. Once it listens it prints, one "name=value" line each and in
// this order, `port`, `pubkey` (unpadded base64url, the node entry's form) and `short_id`, then
// flushes; a script waits for the `short_id` line. Hellos it does not open go to the target port
// on 127.0.0.1, which should be a TLS site with a certificate for the server name.
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "testing/reality_vless_server.h"
#include <signal.h>

namespace {

constexpr std::string_view kUsage =
    "usage: veln-test-reality-server --user-id UUID --target-port N\n"
    "                                [--sni NAME] [--short-id HEX]\n";

int Fail(std::string_view message) {
  std::cerr << "veln-test-reality-server: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> values = {{"sni", "localhost"}, {"short-id", ""}};
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (!name.starts_with("--") || !(name == "--user-id" || name == "--target-port" ||
                                     name == "--sni" || name == "--short-id")) {
      std::cerr << kUsage;
      return Fail("unknown option " + base::Quote(name));
    }
    if (i + 1 >= args.size()) return Fail("option " + name + " needs a value");
    values[name.substr(2)] = args[i + 1];
  }
  if (!values.contains("user-id") || !values.contains("target-port")) {
    std::cerr << kUsage;
    return 2;
  }
  const std::optional<std::int64_t> target = base::ParseInt64(values["target-port"]);
  if (!target || *target < 1 || *target > 65535) {
    return Fail("--target-port needs a number from 1 to 65535");
  }

  // Blocked before the server's thread starts, so that it inherits the mask and the signals are
  // taken here, by sigwait, and nowhere else.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return Fail("cannot block signals");

  auto server = testing_support::RealityVlessServer::Start(
      {.server_names = {values["sni"]},
       .short_ids = {values["short-id"]},
       .user_ids = {values["user-id"]},
       .target_port = static_cast<std::uint16_t>(*target)});
  if (!server) return Fail(server.error().message());

  std::cout << "port=" << (*server)->port() << "\n"
            << "pubkey=" << (*server)->public_key() << "\n"
            << "short_id=" << values["short-id"] << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*server)->Stop();
  std::cerr << "veln-test-reality-server: stopped; " << (*server)->authenticated()
            << " authenticated, " << (*server)->forwarded() << " forwarded, "
            << (*server)->vless_requests() << " VLESS requests";
  const std::string last = (*server)->LastError();
  if (!last.empty()) std::cerr << "; last error: " << last;
  std::cerr << "\n";
  return 0;
}
