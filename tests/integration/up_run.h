#pragma once
// Shared by the end-to-end tests of `up`: a running `veln-client up` watched from outside, curl
// as the browser, and loopback port helpers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fs/fs.h"
#include "testing/process.h"
#include "tests/integration/harness.h"

namespace integration {

inline constexpr char kCurl[] = "/usr/bin/curl";

// The Ed25519 public key (standard base64) of the signing seed `seed_hex`, as VELN_SIGNING_PUBKEY
// takes it; "" when the seed is not 32 bytes of hex.
std::string SigningPublicKey(const char* seed_hex);
// The file's text, or "<why it could not be read>".
std::string ReadText(const std::string& path);

// A port on 127.0.0.1 that nothing listens on right now (0 when none could be found).
std::uint16_t FreePort();
// True when something accepts connections on 127.0.0.1:`port`.
bool Accepts(std::uint16_t port);

// A running `veln-client up`. Its standard output goes to a file of its own so that the test can
// watch it while the program runs (the shell only redirects and then becomes the client, so
// signals reach the client itself). Destroying a run that is still going kills it.
class UpRun {
 public:
  static base::Result<std::unique_ptr<UpRun>> Start(const std::vector<std::string>& env);

  std::string Out() const;
  std::string Err() const { return process_.ErrSoFar(); }

  // Polls until `done` holds (true), the program ends or `deadline` passes (false).
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline);

  // Sends `signal` and waits for the end (killed after `deadline`); `out` is filled in.
  testing_support::ProcessOutcome Stop(int signal, std::chrono::milliseconds deadline);

 private:
  UpRun(platform::fs::TempDir dir, testing_support::Process process)
      : dir_(std::move(dir)), process_(std::move(process)) {}

  platform::fs::TempDir dir_;
  testing_support::Process process_;
};

struct Fetched {
  int exit_status = -1;
  std::string err;     // curl's complaint, if any
  std::string body;    // the body, when small
  std::string sha256;  // of the whole body, lower-case hex
  std::size_t size = 0;
};

// Fetches `url` with curl, `args` (proxy and TLS options) before it, into `file` (removed
// first), bounded by `max_seconds`.
Fetched Curl(const std::vector<std::string>& args, const std::string& url, const std::string& file,
             int max_seconds = 120);

}  // namespace integration
