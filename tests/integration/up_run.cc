/*
 * Helpers for the end-to-end tests of `up`: deriving a signing public key from a hex seed, reading
 * files leniently, probing loopback ports, running the client with its standard output in a temp
 * file, and fetching with curl. UpRun::Start launches the client through a shell that redirects
 * and then execs, so Out can read the file while the client runs. WaitUntil polls conditions on
 * that output, and Stop signals the client and collects it.
 */
#include "tests/integration/up_run.h"

#include <algorithm>
#include <thread>

#include "platform/crypto/crypto.h"
#include "testing/ports.h"
#include "tests/integration/harness.h"

namespace integration {

namespace fs = platform::fs;

std::string SigningPublicKey(const char* seed_hex) {
  platform::crypto::Ed25519Seed seed{};
  const platform::crypto::Bytes bytes =
      platform::crypto::HexDecode(seed_hex).value_or(platform::crypto::Bytes(32));
  // A decoded seed of any length other than 32 bytes gives "".
  if (bytes.size() != seed.size()) return "";
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  auto pair = platform::crypto::Ed25519FromSeed(seed);
  return pair ? platform::crypto::Base64Encode(pair->public_key) : "";
}

std::string ReadText(const std::string& path) {
  auto text = fs::ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

std::uint16_t FreePort() {
  base::Result<std::uint16_t> port = testing_support::FreeLoopbackPort();
  return port ? *port : 0;
}

bool Accepts(std::uint16_t port) { return testing_support::LoopbackAccepts(port); }

base::Result<std::unique_ptr<UpRun>> UpRun::Start(const std::vector<std::string>& env) {
  base::Result<fs::TempDir> dir = fs::TempDir::Create("veln-up-");
  if (!dir) return dir.error();
  const std::string out = dir->Path("out");
  // $0 is the client binary and $1 the output path; exec replaces the shell, so signals reach the
  // client.
  base::Result<testing_support::Process> p = testing_support::Process::Start(
      {"/bin/sh", "-c", "exec \"$0\" up >\"$1\"", kClientBinary, out}, env);
  if (!p) return p.error();
  return std::unique_ptr<UpRun>(new UpRun(std::move(*dir), std::move(*p)));
}

std::string UpRun::Out() const {
  auto text = fs::ReadFile(dir_.Path("out"));
  return text ? *text : "";
}

bool UpRun::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    // Once the program has exited, the condition is checked one last time instead of waiting out
    // the deadline.
    if (!process_.Running()) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

testing_support::ProcessOutcome UpRun::Stop(int signal, std::chrono::milliseconds deadline) {
  process_.Signal(signal);
  testing_support::ProcessOutcome o = process_.Wait(deadline);
  o.out = Out();
  return o;
}

Fetched Curl(const std::vector<std::string>& args, const std::string& url, const std::string& file,
             int max_seconds) {
  (void)fs::RemoveFile(file);
  std::vector<std::string> argv = {kCurl, "-sS", "--max-time", std::to_string(max_seconds),
                                   "-o",  file};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  Fetched f;
  // The limit is ten seconds past curl's own --max-time, so curl normally times out first and
  // reports why.
  auto o = testing_support::RunProcess(argv, {}, std::chrono::seconds(max_seconds + 10));
  if (!o) {
    f.err = o.error().message();
    return f;
  }
  f.exit_status = o->exit_status;
  f.err = o->err;
  auto body = fs::ReadFile(file);
  if (body) {
    f.size = body->size();
    f.sha256 = platform::crypto::HexEncode(platform::crypto::Sha256(*body));
    // Bodies of 4096 bytes or more are known only by size and hash.
    if (body->size() < 4096) f.body = std::move(*body);
  }
  return f;
}

}  // namespace integration
