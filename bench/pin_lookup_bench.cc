// Benchmark of pin lookups against the system's DNS server (knotd) on loopback:
//   (a) cached PinsFor lookups per second from 1 to 8 threads over 512 cached names;
//   (b) the cost of a cache miss (one TLSA question on a fresh TCP connection), directly and
//       through the tunnel (the engine in process, SOCKS5 inbound, a Trojan node), next to the
//       tunnel's own time to first byte (SOCKS5 connect through the node to a loopback server,
//       one byte sent and one byte answered).
// Prints one line per measurement and the ratios the targets are stated in.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "altls/lookup/resolver_pins.h"
#include "engine/engine.h"
#include "platform/json/json.h"
#include "testing/knot_server.h"
#include "testing/tcp_server.h"
#include "testing/test_ca.h"
#include "testing/trojan_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNames = 512;
constexpr char kPassword[] = "bench-password";

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pin_lookup_bench: %s\n", what.c_str());
  std::exit(1);
}

double MedianMicros(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::micro>(v[v.size() / 2]).count();
}

std::string Name(int i) { return "n" + std::to_string(i) + ".veln"; }

}  // namespace

int main() {
  const int seconds = EnvInt("BENCH_SECONDS", 2);
  const int misses = EnvInt("BENCH_MISSES", 200);

  std::string zone =
      "$ORIGIN veln.\n$TTL 300\n@ IN SOA ns.veln. admin.veln. 1 3600 600 86400 60\n"
      "@ IN NS ns.veln.\nns IN A 127.0.0.1\n";
  for (int i = 0; i < kNames; ++i) {
    zone += "_443._tcp.n" + std::to_string(i) + " IN TLSA 3 1 1 " + std::string(64, 'a') + "\n";
  }
  auto dns = testing_support::KnotServer::Start({{"veln", zone}});
  if (!dns) Fail(dns.error().message());

  // (a) cache hits.
  altls::ResolverPins cached;
  cached.Addr = (*dns)->Addr();
  for (int i = 0; i < kNames; ++i) {
    if (auto p = cached.PinsFor(altls::Context{}.WithTimeout(std::chrono::seconds(5)), Name(i));
        !p) {
      Fail(p.error().message());
    }
  }
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back(Name(i));
  for (int threads : {1, 2, 4, 8}) {
    std::atomic<bool> stop{false};
    std::atomic<long long> total{0};
    std::atomic<long long> cpu_ns{0};  // the threads' own CPU time, whatever else the machine runs
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        long long n = 0;
        const altls::Context ctx;
        for (std::size_t i = static_cast<std::size_t>(t); !stop.load(std::memory_order_relaxed);
             ++i) {
          if (!cached.PinsFor(ctx, names[i % names.size()])) Fail("a cached lookup failed");
          ++n;
        }
        total += n;
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        cpu_ns += static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    const double per_second = static_cast<double>(total.load()) / seconds;
    std::printf("cache hit, %d thread(s): %.0f lookups/s in all, %.0f ns of CPU per lookup\n",
                threads, per_second,
                static_cast<double>(cpu_ns.load()) / static_cast<double>(total.load()));
  }

  // (b) misses: a fresh instance per question, so nothing is cached.
  const auto miss = [&](const altls::Dialer& dial) {
    std::vector<Clock::duration> took;
    for (int i = 0; i < misses; ++i) {
      altls::ResolverPins r;
      r.Addr = (*dns)->Addr();
      r.Dial = dial;
      const Clock::time_point start = Clock::now();
      if (auto p =
              r.PinsFor(altls::Context{}.WithTimeout(std::chrono::seconds(5)), Name(i % kNames));
          !p) {
        Fail(p.error().message());
      }
      took.push_back(Clock::now() - start);
    }
    return MedianMicros(took);
  };
  const double direct = miss({});
  std::printf("cache miss, direct: median %.0f us\n", direct);

  if (!testing_support::TrojanServer::Available()) {
    std::printf("cache miss through the tunnel: skipped, trojan is not installed\n");
    return 0;
  }
  auto ca = testing_support::TestCa::Create();
  if (!ca) Fail(ca.error().message());
  auto leaf = ca->Issue();
  if (!leaf) Fail(leaf.error().message());
  auto node = testing_support::TrojanServer::Start(
      {.cert = *leaf, .passwords = {kPassword}, .fallback_port = (*dns)->port()});
  if (!node) Fail(node.error().message());
  const std::string doc =
      R"({"log": {"level": "error"},
      "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}],
      "outbounds": [{"type": "trojan", "tag": "node", "server": "127.0.0.1", "server_port": )" +
      std::to_string((*node)->port()) + R"(, "password": ")" + kPassword +
      R"(", "tls": {"enabled": true, "server_name": "localhost", "certificate": [)" +
      platform::json::Write(platform::json::Value::String(ca->cert_pem())) + "]}}]}";
  const engine::Context context = engine::NewContext();
  auto options = engine::Parse(context, doc);
  if (!options) Fail(options.error().message());
  auto instance = engine::Instance::Create(context, *options);
  if (!instance) Fail(instance.error().message());
  if (auto s = (*instance)->Start(); !s) Fail(s.error().message());
  const altls::Dialer tunnel =
      altls::Socks5Dialer("127.0.0.1:" + std::to_string((*instance)->MixedEndpoint()->port()));

  // A request of one byte answered with one byte: the client speaks first, as a DNS client
  // does, so the node gets the target and the first data together.
  auto first_byte = testing_support::TcpServer::Start([](int fd) {
    if (testing_support::ReadExactly(fd, 1).size() == 1) testing_support::WriteAllTo(fd, "x");
    testing_support::ReadExactly(fd, 1);
  });
  if (!first_byte) Fail(first_byte.error().message());
  std::vector<Clock::duration> ttfb;
  for (int i = 0; i < misses; ++i) {
    const altls::Context ctx = altls::Context{}.WithTimeout(std::chrono::seconds(5));
    const Clock::time_point start = Clock::now();
    auto conn = tunnel(ctx, "tcp", (*first_byte)->Addr());
    if (!conn) Fail(conn.error().message());
    std::uint8_t b = 'q';
    if (auto w = altls::WriteAll(*conn, std::span(&b, 1), ctx); !w) Fail(w.error().message());
    if (auto r = altls::ReadFull(*conn, std::span(&b, 1), ctx); !r) Fail(r.error().message());
    ttfb.push_back(Clock::now() - start);
  }
  const double tunnel_ttfb = MedianMicros(ttfb);
  const double through = miss(tunnel);
  std::printf("tunnel time to first byte: median %.0f us\n", tunnel_ttfb);
  std::printf(
      "cache miss through the tunnel: median %.0f us, %.2fx the tunnel's first byte "
      "(target: at most 2x)\n",
      through, through / tunnel_ttfb);
  (*first_byte)->Stop();
  (void)(*instance)->Close();
  return 0;
}
