/*
 * Writes a VLESS server configuration, certificate and key into a fresh temporary directory, has
 * the v2ray program check the configuration, then starts it and polls the loopback port until it
 * accepts connections. The returned object owns both the directory and the process, and its
 * destructor calls Stop. Log joins the program's error log file with its standard error. Start
 * must succeed before port, Stop or Log mean anything.
 */
#include "testing/v2ray_server.h"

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

// Paths and ids here come from the test itself (temporary paths, UUIDs), never with characters
// that need escaping in JSON; refused rather than escaped.
base::Result<std::string> JsonString(std::string_view s) {
  // Bytes at or above 0x80 pass, since the cast to unsigned char keeps them above 0x20; the string
  // is quoted only if no byte matched.
  for (char c : s) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      return base::Error::Msg("unexpected character in \"" + std::string(s) + "\"");
    }
  }
  return "\"" + std::string(s) + "\"";
}

}  // namespace

bool V2rayVlessServer::Available() { return ::access(kV2rayServerPath, X_OK) == 0; }

base::Result<std::unique_ptr<V2rayVlessServer>> V2rayVlessServer::Start(
    const V2rayVlessServerOptions& options) {
  // An empty list is refused before anything is created, since the clients array needs at least
  // one entry.
  if (options.user_ids.empty()) return base::Error::Msg("start v2ray server: no user ids");
  base::Result<platform::fs::TempDir> dir = platform::fs::TempDir::Create("veln-v2ray-");
  if (!dir) return dir.error().Wrap("start v2ray server");
  const std::string cert_path = dir->Path("cert.pem");
  const std::string key_path = dir->Path("key.pem");
  const std::string config_path = dir->Path("config.json");
  // A nonzero port from the options is used as given; 0 asks FreeLoopbackPort for one.
  base::Result<std::uint16_t> port =
      options.port != 0 ? base::Result<std::uint16_t>(options.port) : FreeLoopbackPort();
  if (!port) return port.error().Wrap("start v2ray server");

  std::string clients;
  for (const std::string& id : options.user_ids) {
    base::Result<std::string> quoted = JsonString(id);
    if (!quoted) return quoted.error().Wrap("start v2ray server");
    // The first id gets no leading separator, so ids a and b give {"id": "a"}, {"id": "b"}.
    clients += std::string(clients.empty() ? "" : ", ") + "{\"id\": " + *quoted + "}";
  }
  base::Result<std::string> cert_json = JsonString(cert_path);
  base::Result<std::string> key_json = JsonString(key_path);
  // The error log goes into the temporary directory so that Log can read it back and it is removed
  // with the server.
  base::Result<std::string> log_json = JsonString(dir->Path("error.log"));
  base::Result<std::string> path_json = JsonString(options.ws_path);
  if (!cert_json || !key_json || !log_json || !path_json) {
    return base::Error::Msg("start v2ray server: unusable temporary path " + dir->path());
  }
  // An empty ws_path selects plain TCP, otherwise WebSocket at that path; both use TLS with the
  // written certificate and key, and the single freedom outbound sends traffic out directly.
  const std::string config =
      "{\n"
      "  \"log\": {\"loglevel\": \"info\", \"error\": " +
      *log_json +
      "},\n"
      "  \"inbounds\": [{\n"
      "    \"listen\": \"127.0.0.1\", \"port\": " +
      std::to_string(*port) +
      ",\n"
      "    \"protocol\": \"vless\",\n"
      "    \"settings\": {\"clients\": [" +
      clients +
      "], \"decryption\": \"none\"},\n"
      "    \"streamSettings\": {" +
      (options.ws_path.empty()
           ? std::string("\"network\": \"tcp\"")
           : "\"network\": \"ws\", \"wsSettings\": {\"path\": " + *path_json + "}") +
      ", \"security\": \"tls\",\n"
      "      \"tlsSettings\": {\"certificates\": [{\"certificateFile\": " +
      *cert_json + ", \"keyFile\": " + *key_json +
      "}]}}\n"
      "  }],\n"
      "  \"outbounds\": [{\"protocol\": \"freedom\"}]\n"
      "}\n";
  for (const auto& [path, text] :
       {std::pair{cert_path, options.cert.cert_pem}, std::pair{key_path, options.cert.key_pem},
        std::pair{config_path, config}}) {
    // Mode 0600 keeps the key and configuration readable by the owner only; all three files are
    // written before the check so that -test reads the same configuration the server will.
    base::Result<> written = platform::fs::WriteFile(path, text, 0600);
    if (!written) return written.error().Wrap("start v2ray server");
  }

  // The program's own check first: a configuration it refuses fails here with its reason.
  base::Result<ProcessOutcome> check =
      RunProcess({kV2rayServerPath, "-test", "-config", config_path}, {}, std::chrono::seconds(20));
  // A failure to run the check at all is reported apart from a refusal, which carries both of the
  // program's output streams.
  if (!check) return check.error().Wrap("start v2ray server");
  if (check->exit_status != 0) {
    return base::Error::Msg("start v2ray server: configuration refused: " + check->out +
                            check->err);
  }

  base::Result<Process> process = Process::Start({kV2rayServerPath, "-config", config_path}, {});
  if (!process) return process.error().Wrap("start v2ray server");
  // Owning the process from here means every early return below destroys the object, which calls
  // Stop and ends the process.
  std::unique_ptr<V2rayVlessServer> server(
      new V2rayVlessServer(std::move(*dir), std::move(*process), *port));
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  // Polls every 20 ms; a process that has already exited fails at once with its log instead of
  // waiting out the deadline. Example: a 10000 ms timeout allows about 500 polls.
  while (!LoopbackAccepts(*port)) {
    if (!server->process_.Running()) {
      return base::Error::Msg("start v2ray server: exited: " + server->Log());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error::Msg("start v2ray server: not listening after the start timeout: " +
                              server->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

void V2rayVlessServer::Stop() {
  // A second call, such as the destructor's after an explicit Stop, does nothing.
  if (stopped_) return;
  stopped_ = true;
  // Sends SIGTERM and then waits up to one second for the exit, ignoring the outcome of the wait.
  process_.Signal(SIGTERM);
  (void)process_.Wait(std::chrono::milliseconds(1000));
}

std::string V2rayVlessServer::Log() const {
  // A missing or unreadable log file contributes nothing, so standard error is still returned.
  base::Result<std::string> log = platform::fs::ReadFile(dir_.Path("error.log"));
  return (log ? *log : std::string()) + process_.ErrSoFar();
}

}  // namespace testing_support
