// veln-test-node-server: one of the in-process test nodes as a process of its own, for
// bench/node_bench.sh and manual runs, served on 127.0.0.1 until SIGINT or SIGTERM.
//   --transport anytls        the AnyTLS node, with the leaf in --cert/--key;
//   --transport ss-shadowtls  the ShadowTLS v3 node carrying Shadowsocks (--ss-method), whose
//                             handshakes go to an HTTPS site of its own with the same leaf.
// Secrets come from files, never from the command line: --password-file for the node's password
// (AnyTLS or ShadowTLS), --ss-key-file for the Shadowsocks key. Once it listens it prints
// "port=N" and flushes; a script waits for that line. As it stops it prints what it served.
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "platform/fs/fs.h"
#include "testing/anytls_server.h"
#include "testing/https_server.h"
#include "testing/shadowtls_server.h"
#include <signal.h>

namespace {

constexpr std::string_view kUsage =
    "usage: veln-test-node-server --transport anytls|ss-shadowtls --cert PEM --key PEM\n"
    "                             --password-file FILE [--ss-method M --ss-key-file FILE]\n";

int Fail(std::string_view message) {
  std::cerr << "veln-test-node-server: " << message << "\n";
  return 1;
}

// The file's text without surrounding white space, or the reason it cannot be read.
base::Result<std::string> ReadTrimmed(const std::string& path) {
  base::Result<std::string> text = platform::fs::ReadFile(path);
  if (!text) return text.error().Wrap("read " + base::Quote(path));
  return std::string(base::TrimSpace(*text));
}

}  // namespace

int main(int argc, char** argv) {
  const std::set<std::string> known = {"--transport",     "--cert",      "--key",
                                       "--password-file", "--ss-method", "--ss-key-file"};
  std::map<std::string, std::string> values;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (!known.contains(args[i])) {
      std::cerr << kUsage;
      return Fail("unknown option " + base::Quote(args[i]));
    }
    if (i + 1 >= args.size()) return Fail("option " + args[i] + " needs a value");
    values[args[i].substr(2)] = args[i + 1];
  }
  const std::string transport = values["transport"];
  const bool stls = transport == "ss-shadowtls";
  if ((transport != "anytls" && !stls) || !values.contains("cert") || !values.contains("key") ||
      !values.contains("password-file") ||
      (stls && (!values.contains("ss-method") || !values.contains("ss-key-file")))) {
    std::cerr << kUsage;
    return 2;
  }
  base::Result<std::string> cert = platform::fs::ReadFile(values["cert"]);
  base::Result<std::string> key = platform::fs::ReadFile(values["key"]);
  base::Result<std::string> password = ReadTrimmed(values["password-file"]);
  if (!cert) return Fail(cert.error().message());
  if (!key) return Fail(key.error().message());
  if (!password) return Fail(password.error().message());
  const testing_support::CertKeyPem leaf{*cert, *key};

  // Blocked before any server thread starts, so that every thread inherits the mask and the
  // signals are taken here, by sigwait, and nowhere else.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return Fail("cannot block signals");

  std::unique_ptr<testing_support::AnyTlsTestServer> anytls;
  std::unique_ptr<testing_support::HttpsServer> cover_site;
  std::unique_ptr<testing_support::ShadowTlsTestServer> shadowtls;
  std::uint16_t port = 0;
  if (!stls) {
    auto node = testing_support::AnyTlsTestServer::Start({leaf, *password, ""});
    if (!node) return Fail(node.error().message());
    anytls = std::move(*node);
    port = anytls->port();
  } else {
    base::Result<std::string> ss_key = ReadTrimmed(values["ss-key-file"]);
    if (!ss_key) return Fail(ss_key.error().message());
    auto site = testing_support::HttpsServer::Start(leaf, [](const testing_support::Incoming&) {
      return testing_support::Reply{.body = "cover site"};
    });
    if (!site) return Fail(site.error().message());
    cover_site = std::move(*site);
    testing_support::ShadowTlsServerOptions o;
    o.password = *password;
    o.handshake_port = cover_site->port();
    o.inner = {values["ss-method"], *ss_key};
    auto node = testing_support::ShadowTlsTestServer::Start(o);
    if (!node) return Fail(node.error().message());
    shadowtls = std::move(*node);
    port = shadowtls->port();
  }
  std::cout << "port=" << port << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::string last;
  if (anytls) {
    anytls->Stop();
    std::cerr << "veln-test-node-server: stopped; " << anytls->sessions() << " sessions, "
              << anytls->streams() << " streams";
    last = anytls->LastError();
  } else {
    shadowtls->Stop();
    cover_site->Stop();
    std::cerr << "veln-test-node-server: stopped; " << shadowtls->accepted() << " connections";
    last = shadowtls->LastError();
  }
  if (!last.empty()) std::cerr << "; last error: " << last;
  std::cerr << "\n";
  return 0;
}
