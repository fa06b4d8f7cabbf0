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
    if (body->size() < 4096) f.body = std::move(*body);
  }
  return f;
}

base::Result<OneNodeUp> StartOneNodeUp(const TlsFiles& tls, const OneNodeUpOptions& options) {
  const std::string script =
      std::string(R"({"keys": {"signing": ")") + options.signing_seed +
      R"("}, "identity": {"id": ")" + options.identity + R"(", "secret": ")" + options.secret +
      R"("}, "steps": [{"answer": "bundle", "key": "signing", "iat_from_now": -60,
           "bundle": {"v": 1, "exp": 4102444800, "identity_id": ")" +
      options.identity + R"(", "nodes": [)" + options.node_json + "]}}]}";
  base::Result<ControlPlane> cp = ControlPlane::Start(tls, script);
  if (!cp) return cp.error().Wrap("start a control plane");
  OneNodeUp out;
  out.control_plane = std::make_unique<ControlPlane>(std::move(*cp));
  std::vector<std::string> env = {
      "VELN_CONTROL_URL=" + out.control_plane->url(),
      std::string("VELN_IDENTITY_ID=") + options.identity,
      std::string("VELN_IDENTITY_SECRET=") + options.secret,
      "VELN_SIGNING_PUBKEY=" + SigningPublicKey(options.signing_seed),
      "VELN_STATE_DIR=" + options.home + "/state",
      "VELN_HTTP_TIMEOUT=10",
      "VELN_SOCKS_PORT=" + std::to_string(options.socks_port),
      "SSL_CERT_FILE=" + tls.ca_file,
      "HOME=" + options.home,
  };
  for (std::string& e : SanitizerEnv()) env.push_back(std::move(e));
  base::Result<std::unique_ptr<UpRun>> run = UpRun::Start(env);
  if (!run) return run.error().Wrap("start veln-client");
  out.up = std::move(*run);
  const std::string line = "SOCKS5: 127.0.0.1:" + std::to_string(options.socks_port);
  if (!out.up->WaitUntil([&] { return out.up->Out().find(line) != std::string::npos; },
                         std::chrono::seconds(60))) {
    return base::Error::Msg("no SOCKS5 line; stdout: " + out.up->Out() +
                            "\nstderr: " + out.up->Err());
  }
  return out;
}

}  // namespace integration
