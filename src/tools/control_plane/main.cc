// veln-test-control-plane: a control plane for tests and demonstrations. It answers
// POST /v1/bundle over HTTPS on 127.0.0.1 from a script of answers, and records every request.
// See README.md beside this file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "platform/fs/fs.h"
#include "tools/control_plane/script.h"
#include "tools/control_plane/server.h"
#include <fcntl.h>
#include <unistd.h>

namespace {

// Printed to standard error with exit status 2 when the command word is missing or unknown; every
// other failure goes through Fail with status 1.
constexpr std::string_view kUsage =
    "usage:\n"
    "  veln-test-control-plane serve --script FILE --cert FILE --key FILE\n"
    "                                [--port N] [--port-file FILE] [--log FILE]\n"
    "  veln-test-control-plane check --script FILE\n"
    "  veln-test-control-plane pubkey SEED_HEX\n";

int Fail(std::string_view message) {
  std::cerr << "veln-test-control-plane: " << message << "\n";
  return 1;
}

// The "--name value" pairs after the command word, or the first problem with them.
struct Options {
  std::map<std::string, std::string> values;
  std::string error;
};

// Reads arguments strictly in pairs: each even index must be a known --name and the next one its
// value. A repeated option keeps its last value. Example: --port 0 --port 9 stores port 9; a lone
// --port fails for the missing value; a bare -- fails as unknown.
Options ParseOptions(const std::vector<std::string>& args,
                     const std::vector<std::string_view>& known) {
  Options o;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (!name.starts_with("--") ||
        std::find(known.begin(), known.end(), std::string_view(name).substr(2)) == known.end()) {
      o.error = "unknown option " + base::Quote(name);
      return o;
    }
    if (i + 1 >= args.size()) {
      o.error = "option " + name + " needs a value";
      return o;
    }
    o.values[name.substr(2)] = args[i + 1];
  }
  return o;
}

// Appends one line per request and flushes it at once, so that a test can read the log while the
// server runs. The log holds install tokens, so it is created readable by its owner only.
class RequestLog {
 public:
  ~RequestLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<> Open(const std::string& path) {
    // O_TRUNC empties any earlier log at the path, so each run starts fresh; O_CLOEXEC keeps the
    // descriptor out of child processes.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return base::Error::Msg("open " + path + ": " + std::strerror(errno));
    return {};
  }
  // Does nothing when no log was opened. Loops because write may accept only part of the line;
  // EINTR retries, while any other failure or a zero-byte write is reported once and the rest of
  // the line dropped.
  void Append(std::string line) {
    if (fd_ < 0) return;
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::cerr << "veln-test-control-plane: request log: " << std::strerror(errno) << "\n";
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// Whole seconds since the Unix epoch from the wall clock; the script adds its *_from_now offsets
// to this.
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads and validates the script, certificate and key before creating the server, so bad input
// fails with status 1 before anything listens.
int Serve(const std::vector<std::string>& args) {
  Options o = ParseOptions(args, {"script", "cert", "key", "port", "port-file", "log"});
  if (!o.error.empty()) return Fail(o.error);
  for (const char* required : {"script", "cert", "key"}) {
    if (!o.values.contains(required)) return Fail(std::string("serve needs --") + required);
  }
  base::Result<control_plane::Script> script = control_plane::Script::Load(o.values["script"]);
  if (!script) return Fail(script.error().message());
  base::Result<std::string> cert = platform::fs::ReadFile(o.values["cert"]);
  if (!cert) return Fail(cert.error().message());
  base::Result<std::string> key = platform::fs::ReadFile(o.values["key"]);
  if (!key) return Fail(key.error().message());
  std::uint16_t port = 0;
  if (o.values.contains("port")) {
    std::optional<std::int64_t> n = base::ParseInt64(o.values["port"]);
    // The range check comes before the narrowing cast, so 70000 is refused rather than wrapping to
    // 4464.
    if (!n || *n < 0 || *n > 65535) return Fail("--port needs a number from 0 to 65535");
    port = static_cast<std::uint16_t>(*n);
  }
  RequestLog log;
  if (o.values.contains("log")) {
    if (base::Result<> r = log.Open(o.values["log"]); !r) return Fail(r.error().message());
  }

  // Captures log and script by reference; both live in Serve's frame, which lasts until Run
  // returns. Only POST /v1/bundle is logged and reaches the script; any other request gets 404.
  auto handler = [&](const control_plane::Incoming& in) -> control_plane::Answer {
    if (in.method != "POST" || in.target != "/v1/bundle") {
      return {.status = 404, .content_type = "text/plain", .body = "not found\n"};
    }
    log.Append(control_plane::LogLine(in.body));
    return script->Handle(in.body, NowUnix());
  };
  base::Result<std::unique_ptr<control_plane::Server>> server =
      control_plane::Server::Create(*cert, *key, port, handler);
  if (!server) return Fail(server.error().message());

  // Taken from the server rather than from --port, which may be 0.
  const std::string port_text = std::to_string((*server)->port());
  if (o.values.contains("port-file")) {
    // Written whole and renamed into place, so a reader never sees half a number.
    if (base::Result<> r =
            platform::fs::WriteFileAtomic(o.values["port-file"], port_text + "\n", 0644);
        !r) {
      return Fail(r.error().message());
    }
  }
  // Run blocks while serving; Serve returns 0 only after it returns.
  std::cerr << "veln-test-control-plane: serving https://127.0.0.1:" << port_text << "\n";
  (*server)->Run();
  return 0;
}

int Check(const std::vector<std::string>& args) {
  Options o = ParseOptions(args, {"script"});
  if (!o.error.empty()) return Fail(o.error);
  if (!o.values.contains("script")) return Fail("check needs --script");
  base::Result<control_plane::Script> script = control_plane::Script::Load(o.values["script"]);
  if (!script) return Fail(script.error().message());
  return 0;
}

int PublicKey(const std::vector<std::string>& args) {
  // args holds only the words after pubkey, so the seed must be the sole one.
  if (args.size() != 1) return Fail("pubkey needs exactly one seed");
  base::Result<std::string> key = control_plane::PublicKeyBase64(args[0]);
  if (!key) return Fail(key.error().message());
  std::cout << *key << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string word = argv[1];
  // Everything after the command word is handed on, so each command sees only its own options.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (word == "serve") return Serve(args);
  if (word == "check") return Check(args);
  if (word == "pubkey") return PublicKey(args);
  std::cerr << kUsage;
  return 2;
}
