#include "testing/trojan_server.h"

#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "testing/ports.h"

#include <signal.h>
#include <unistd.h>

namespace testing_support {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned char>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += JsonString(items[i]);
  }
  return out + "]";
}

}  // namespace

bool TrojanServer::Available() { return ::access(kTrojanServerPath, X_OK) == 0; }

base::Result<std::unique_ptr<TrojanServer>> TrojanServer::Start(
    const TrojanServerOptions& options) {
  base::Result<platform::fs::TempDir> dir = platform::fs::TempDir::Create("veln-trojan-");
  if (!dir) return dir.error().Wrap("start trojan server");
  const std::string cert_path = dir->Path("cert.pem");
  const std::string key_path = dir->Path("key.pem");
  const std::string config_path = dir->Path("config.json");
  base::Result<std::uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error().Wrap("start trojan server");

  const std::string config =
      "{\n"
      "  \"run_type\": \"server\",\n"
      "  \"local_addr\": \"127.0.0.1\",\n"
      "  \"local_port\": " +
      std::to_string(*port) +
      ",\n"
      "  \"remote_addr\": \"127.0.0.1\",\n"
      "  \"remote_port\": " +
      std::to_string(options.fallback_port) +
      ",\n"
      "  \"password\": " +
      JsonList(options.passwords) +
      ",\n"
      "  \"log_level\": 1,\n"
      "  \"ssl\": {\n"
      "    \"cert\": " +
      JsonString(cert_path) +
      ",\n"
      "    \"key\": " +
      JsonString(key_path) +
      ",\n"
      "    \"key_password\": \"\",\n"
      "    \"alpn\": " +
      JsonList(options.alpn) +
      ",\n"
      "    \"session_ticket\": false,\n"
      "    \"reuse_session\": false\n"
      "  },\n"
      "  \"tcp\": {\"no_delay\": true, \"keep_alive\": true, \"reuse_port\": false,\n"
      "          \"fast_open\": false}\n"
      "}\n";
  for (const auto& [path, text] :
       {std::pair{cert_path, options.cert.cert_pem}, std::pair{key_path, options.cert.key_pem},
        std::pair{config_path, config}}) {
    base::Result<> written = platform::fs::WriteFile(path, text, 0600);
    if (!written) return written.error().Wrap("start trojan server");
  }

  base::Result<Process> process = Process::Start({kTrojanServerPath, "-c", config_path}, {});
  if (!process) return process.error().Wrap("start trojan server");
  std::unique_ptr<TrojanServer> server(
      new TrojanServer(std::move(*dir), std::move(*process), *port));
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (!LoopbackAccepts(*port)) {
    if (!server->process_.Running()) {
      return base::Error::Msg("start trojan server: exited: " + server->Log());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error::Msg("start trojan server: not listening after the start timeout: " +
                              server->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

void TrojanServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  process_.Signal(SIGTERM);
  (void)process_.Wait(std::chrono::milliseconds(1000));
}

}  // namespace testing_support
