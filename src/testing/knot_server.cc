/*
 * Runs the system's knotd as a child process for tests. Start makes a temporary directory, picks a
 * free loopback port, and writes a config file plus one zone file per DnsZone. Everything the
 * server stores points into that directory. It starts knotd and polls until the port accepts and
 * the first zone answers an SOA query. ZoneServed performs that check as a single DNS-over-TCP
 * exchange. The returned object owns the directory and the process; Stop sends SIGTERM and waits
 * up to a second.
 */
#include "testing/knot_server.h"

#include <thread>

#include "platform/dns/dns.h"
#include "testing/ports.h"
#include "testing/tcp_server.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {
namespace {

// True once the server answers an SOA question for `origin` over TCP with success: the port
// accepts before the zones are loaded.
bool ZoneServed(std::uint16_t port, const std::string& origin) {
  // SOCK_CLOEXEC keeps this probe socket out of processes started later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A one-second receive timeout stops a server that accepts but does not answer from blocking the
  // start loop.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  // Appending "." makes the name fully qualified, so "veln" is asked as "veln.".
  base::Result<std::string> q = platform::dns::BuildQuery(origin + ".", 6 /* SOA */);
  if (q && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // DNS over TCP prefixes each message with its length as two big-endian bytes; a 29-byte query
    // is framed as 0x00 0x1D.
    std::string framed{static_cast<char>(q->size() >> 8), static_cast<char>(q->size() & 0xFF)};
    framed += *q;
    if (WriteAllTo(fd, framed)) {
      // A timeout or close gives fewer than two bytes, and the zone counts as not served.
      const std::string len = ReadExactly(fd, 2);
      if (len.size() == 2) {
        // The reply length is read the same way: bytes 0x01 0x02 mean 258 bytes.
        const std::string answer =
            ReadExactly(fd, (static_cast<std::size_t>(static_cast<unsigned char>(len[0])) << 8) |
                                static_cast<unsigned char>(len[1]));
        platform::dns::Reader reader{std::string_view(answer)};
        base::Result<platform::dns::Header> h = reader.ReadHeader();
        // Needs rcode 0 and at least one answer record, which knotd gives only once the zone is
        // loaded.
        ok = h && h->rcode() == 0 && h->answers > 0;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Only checks that the program exists and is executable.
bool KnotServer::Available() { return ::access(kKnotServerPath, X_OK) == 0; }

base::Result<std::unique_ptr<KnotServer>> KnotServer::Start(
    const std::vector<DnsZone>& zones, std::chrono::milliseconds start_timeout) {
  base::Result<platform::fs::TempDir> dir = platform::fs::TempDir::Create("veln-knot-");
  if (!dir) return dir.error().Wrap("start knot server");
  base::Result<std::uint16_t> port = FreeLoopbackPort();
  if (!port) return port.error().Wrap("start knot server");
  // The directory path serves as rundir, database storage and zone storage, so all state stays
  // inside the temporary directory.
  const std::string root = dir->Path("");
  // The template's "%s.zone" makes knotd look for each zone in "<origin>.zone", the names the loop
  // below writes.
  std::string config =
      "server:\n"
      "    rundir: \"" +
      root +
      "\"\n"
      "    listen: 127.0.0.1@" +
      std::to_string(*port) +
      "\n"
      "    udp-workers: 1\n"
      "    tcp-workers: 2\n"
      "    background-workers: 1\n"
      "database:\n"
      "    storage: \"" +
      root +
      "\"\n"
      "log:\n"
      "  - target: stderr\n"
      "    any: warning\n"
      "template:\n"
      "  - id: default\n"
      "    storage: \"" +
      root +
      "\"\n"
      "    file: \"%s.zone\"\n"
      "    journal-content: none\n"
      "zone:\n";
  for (const DnsZone& zone : zones) {
    config += "  - domain: " + zone.origin + "\n";
    if (base::Result<> w =
            platform::fs::WriteFile(dir->Path(zone.origin + ".zone"), zone.text, 0644);
        !w) {
      return w.error().Wrap("start knot server");
    }
  }
  const std::string config_path = dir->Path("knot.conf");
  if (base::Result<> w = platform::fs::WriteFile(config_path, config, 0644); !w) {
    return w.error().Wrap("start knot server");
  }
  base::Result<Process> process = Process::Start({kKnotServerPath, "-c", config_path}, {});
  if (!process) return process.error().Wrap("start knot server");
  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  // Waits for both the listening port and, when zones were given, an SOA answer for the first zone
  // only; an empty zone list needs just the port.
  while (!LoopbackAccepts(*port) || (!zones.empty() && !ZoneServed(*port, zones[0].origin))) {
    // Both an exited server and a missed deadline return an error carrying knotd's stderr so far.
    if (!process->Running() || std::chrono::steady_clock::now() > deadline) {
      return base::Error::Msg("start knot server: not listening on port " + std::to_string(*port) +
                              ": " + process->ErrSoFar());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unique_ptr<KnotServer>(new KnotServer(std::move(*dir), std::move(*process), *port));
}

void KnotServer::Stop() {
  // stopped_ makes a second Stop, including the destructor's, a no-op.
  if (stopped_) return;
  stopped_ = true;
  process_.Signal(SIGTERM);
  process_.Wait(std::chrono::milliseconds(1000));
}

}  // namespace testing_support
