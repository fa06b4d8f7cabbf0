// The engine's TUN inbound end to end, in network namespaces this test creates and removes:
// namespace "a" holds the engine (veln-engine run) with a TUN, auto_route, strict_route and
// auto_detect_interface, and the clients (curl); namespace "b", reached over a veth pair, holds
// the origin (HTTPS and a UDP echo, origin.py), a Trojan node and the network's DNS server
// (knotd). Neither the origin nor the node is on a directly connected network of "a", so only
// the TUN's routes carry the clients' traffic
// and only the engine's binding to the physical interface keeps its own traffic out of the TUN.
// Needs root, /dev/net/tun and network namespaces; skips with a message where the kernel refuses.
#include <atomic>
#include <filesystem>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "engine/core/outgoing_interface.h"
#include "engine/inbound/tun/tun_inbound.h"
#include "engineconf/config.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "testing/process.h"
#include "testing/test_ca.h"
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::Process;
using testing_support::ProcessOutcome;
using namespace std::chrono_literals;

constexpr char kIp[] = "/usr/bin/ip";
constexpr char kTrojan[] = "/usr/bin/trojan";
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kKnotd[] = "/usr/sbin/knotd";
constexpr char kDig[] = "/usr/bin/dig";
constexpr char kWget[] = "/usr/bin/wget";

// The addresses of the test network. Only these, inside the test's namespaces.
constexpr char kVethA[] = "10.231.0.1";  // a's side of the veth; a's default route is b's side
constexpr char kVethB[] = "10.231.0.2";
constexpr char kOrigin[] = "10.232.0.2";    // reached through the node
constexpr char kSplit[] = "10.232.0.4";     // the same origin, sent direct by a route rule
constexpr char kNode[] = "10.232.0.3";      // the Trojan node
constexpr char kOrigin6[] = "fd00:232::2";  // the origin over IPv6, through the node
constexpr char kDns[] = "10.232.0.53";      // the network's resolver (knotd), for both namespaces
constexpr char kPassword[] = "tun-test-password";

std::string SourceDir() {
  const char* dir = std::getenv("VELN_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : VELN_SOURCE_DIR;
}

ProcessOutcome RunCommand(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = 10s) {
  base::Result<Process> p = Process::Start(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  if (!p) {
    ProcessOutcome failed;
    failed.err = p.error().message();
    return failed;
  }
  return p->Wait(limit);
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

class TunNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "TUN tests need root (network namespaces, /dev/net/tun)";
    struct stat st {};
    if (stat("/dev/net/tun", &st) != 0) GTEST_SKIP() << "no /dev/net/tun on this machine";
    if (access(kTrojan, X_OK) != 0) GTEST_SKIP() << "the trojan server is not installed";
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    a_ = "vtun" + id + "a";
    b_ = "vtun" + id + "b";
    if (RunCommand({kIp, "netns", "add", a_}).exit_status != 0) {
      GTEST_SKIP() << "the kernel refuses network namespaces here";
    }
    created_a_ = true;
    ASSERT_EQ(RunCommand({kIp, "netns", "add", b_}).exit_status, 0);
    created_b_ = true;
    const std::vector<std::vector<std::string>> setup = {
        {kIp, "link", "add", "vta", "netns", a_, "type", "veth", "peer", "name", "vtb", "netns",
         b_},
        {kIp, "-n", a_, "link", "set", "lo", "up"},
        {kIp, "-n", b_, "link", "set", "lo", "up"},
        {kIp, "-n", a_, "addr", "add", std::string(kVethA) + "/24", "dev", "vta"},
        {kIp, "-n", b_, "addr", "add", std::string(kVethB) + "/24", "dev", "vtb"},
        {kIp, "-n", a_, "addr", "add", "fd00:231::1/64", "dev", "vta", "nodad"},
        {kIp, "-n", b_, "addr", "add", "fd00:231::2/64", "dev", "vtb", "nodad"},
        {kIp, "-n", a_, "link", "set", "vta", "up"},
        {kIp, "-n", b_, "link", "set", "vtb", "up"},
        {kIp, "-n", b_, "addr", "add", std::string(kOrigin) + "/32", "dev", "lo"},
        {kIp, "-n", b_, "addr", "add", std::string(kSplit) + "/32", "dev", "lo"},
        {kIp, "-n", b_, "addr", "add", std::string(kNode) + "/32", "dev", "lo"},
        {kIp, "-n", b_, "addr", "add", std::string(kOrigin6) + "/128", "dev", "lo"},
        {kIp, "-n", b_, "addr", "add", std::string(kDns) + "/32", "dev", "lo"},
        {kIp, "-n", a_, "route", "add", "default", "via", kVethB},
        {kIp, "-n", a_, "-6", "route", "add", "default", "via", "fd00:231::2"},
    };
    for (const auto& argv : setup) {
      const ProcessOutcome r = RunCommand(argv);
      ASSERT_EQ(r.exit_status, 0) << argv[3] << " " << argv[4] << ": " << r.err;
    }

    // Both namespaces resolve names with the test's DNS server: `ip netns exec` mounts
    // /etc/netns/<name>/resolv.conf over the system's for what it starts.
    for (const std::string& ns : {a_, b_}) {
      std::filesystem::create_directories("/etc/netns/" + ns);
      ASSERT_TRUE(platform::fs::WriteFile("/etc/netns/" + ns + "/resolv.conf",
                                          std::string("nameserver ") + kDns + "\n", 0644));
    }

    base::Result<platform::fs::TempDir> dir = platform::fs::TempDir::Create("veln-tun-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    base::Result<testing_support::TestCa> ca = testing_support::TestCa::Create();
    ASSERT_TRUE(ca);
    ca_pem_ = ca->cert_pem();
    ASSERT_TRUE(ca->WriteCertFile(Path("ca.pem")));
    base::Result<testing_support::CertKeyPem> origin =
        ca->Issue({.dns_names = {"origin.test", "sniffed.test", "direct.test"},
                   .ip_addresses = {kOrigin, kSplit, kOrigin6}});
    base::Result<testing_support::CertKeyPem> node =
        ca->Issue({.dns_names = {"node.test"}, .ip_addresses = {kNode}});
    ASSERT_TRUE(origin && node);
    Write("origin.pem", origin->cert_pem);
    Write("origin.key", origin->key_pem);
    Write("node.pem", node->cert_pem);
    Write("node.key", node->key_pem);
    Write("trojan.json", std::string("{\"run_type\": \"server\", \"local_addr\": \"") + kNode +
                             "\", \"local_port\": 443, \"remote_addr\": \"127.0.0.1\", "
                             "\"remote_port\": 80, \"password\": [\"" +
                             kPassword + "\"], \"log_level\": 1, \"ssl\": {\"cert\": \"" +
                             Path("node.pem") + "\", \"key\": \"" + Path("node.key") +
                             "\", \"alpn\": [\"http/1.1\"]}}");

    origin_ = Start(b_, {kPython, SourceDir() + "/tests/netns/origin.py",
                         std::string(kOrigin) + "," + kSplit + "," + kOrigin6, Path("origin.pem"),
                         Path("origin.key")});
    node_ = Start(b_, {kTrojan, "-c", Path("trojan.json")});
    ASSERT_TRUE(origin_ && node_);
    ASSERT_TRUE(WaitFor([&] { return origin_->ErrSoFar().find("ready") != std::string::npos; }))
        << origin_->ErrSoFar();
    ASSERT_TRUE(WaitFor([&] {
      return RunCommand({kIp, "netns", "exec", b_, "ss", "-Hltn", "sport = :443"})
                 .out.find(kNode) != std::string::npos;
    })) << node_->ErrSoFar();
  }

  void TearDown() override {
    engine_.reset();
    dns_.reset();
    node_.reset();
    origin_.reset();
    if (created_a_) RunCommand({kIp, "netns", "del", a_});
    if (created_b_) RunCommand({kIp, "netns", "del", b_});
    std::error_code ignored;
    for (const std::string& ns : {a_, b_}) {
      if (!ns.empty()) std::filesystem::remove_all("/etc/netns/" + ns, ignored);
    }
  }

  std::string Path(const std::string& name) const { return dir_->Path(name); }
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform::fs::WriteFile(Path(name), text, 0600));
  }

  std::optional<Process> Start(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {kIp, "netns", "exec", ns});
    base::Result<Process> p = Process::Start(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    if (!p) return std::nullopt;
    return std::move(*p);
  }

  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The engine's document: everything to the node, one address sent direct.
  std::string Document() const {
    return std::string(R"({"log": {"level": "info"},
      "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "veln-tun",
                    "address": ["172.18.0.1/30", "fdfe:dcba:9876::1/126"],
                    "auto_route": true, "strict_route": true, "stack": "gvisor"}],
      "outbounds": [{"type": "trojan", "tag": "node-0", "server": ")") +
           kNode + R"(", "server_port": 443, "password": ")" + kPassword +
           R"(", "tls": {"enabled": true, "server_name": "node.test", "certificate": [)" +
           Quoted(ca_pem_) + R"(]}},
                    {"type": "direct", "tag": "direct"}],
      "route": {"rules": [{"inbound": ["tun-in"], "action": "sniff"},
                          {"domain": ["sniffed.test"], "action": "route", "outbound": "direct"},
                          {"ip_cidr": [")" +
           kSplit + R"(/32"], "action": "route", "outbound": "direct"}],
                "final": "node-0", "auto_detect_interface": true}})";
  }

  // Starts the engine in "a" on `document` and waits until its routes are in place.
  void StartEngine(const std::string& document) {
    Write("engine.json", document);
    engine_ = Start(a_, {VELN_ENGINE_BINARY, "run", Path("engine.json")});
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(WaitFor([&] {
      return engine_->ErrSoFar().find("veln-engine: running") != std::string::npos ||
             !engine_->Running();
    }));
    ASSERT_TRUE(engine_->Running()) << engine_->ErrSoFar();
  }

  // What of the engine's is left in "a": rules at its priorities, routes in its table, the
  // device.
  std::string Leftovers() {
    std::string left;
    for (const char* family : {"-4", "-6"}) {
      for (const std::string& line : Lines(RunCommand({kIp, "-n", a_, family, "rule"}).out)) {
        if (line.rfind("90", 0) == 0) left += line + "\n";
      }
      left += RunCommand({kIp, "-n", a_, family, "route", "show", "table", "2022"}).out;
    }
    const std::string links = RunCommand({kIp, "-n", a_, "link"}).out;
    if (links.find("veln-tun") != std::string::npos) left += "link veln-tun\n";
    return left;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }

  ProcessOutcome Curl(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        kIp,  "netns",    "exec",         a_,   kCurl,       "-sS", "-m",
        "20", "--cacert", Path("ca.pem"), "-o", "/dev/null", "-w",  "%{size_download}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return RunCommand(argv, 30s);
  }

  // The client address the origin saw for its last request to `origin_address`.
  std::string SeenBy(const std::string& origin_address, const char* kind = "GET") {
    std::string seen;
    for (const std::string& line : Lines(origin_->ErrSoFar())) {
      const std::string prefix = std::string(kind) + " ";
      if (line.rfind(prefix, 0) != 0) continue;
      const std::size_t space = line.find(' ', prefix.size());
      if (line.substr(space + 1) == origin_address) {
        seen = line.substr(prefix.size(), space - prefix.size());
      }
    }
    return seen;
  }

  std::string a_, b_;
  bool created_a_ = false, created_b_ = false;
  std::optional<platform::fs::TempDir> dir_;
  std::string ca_pem_;
  std::optional<Process> origin_, node_, engine_, dns_;
};

TEST_F(TunNetnsTest, CarriesTrafficThroughTheNodeSplitsDirectAndLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(StartEngine(Document()));
  const std::string rules = RunCommand({kIp, "-n", a_, "rule"}).out;
  EXPECT_NE(rules.find("9003:\tfrom all dport 53 goto 9005"), std::string::npos) << rules;
  EXPECT_NE(rules.find("9004:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos);

  // Through the TUN and the node: the origin sees the node's side, never a's own address.
  constexpr int kSize = 8 << 20;
  ProcessOutcome got = Curl("https://" + std::string(kOrigin) + "/" + std::to_string(kSize));
  EXPECT_EQ(got.exit_status, 0) << got.err << engine_->ErrSoFar();
  EXPECT_EQ(got.out, std::to_string(kSize));
  EXPECT_NE(SeenBy(kOrigin), "");
  EXPECT_NE(SeenBy(kOrigin), kVethA);

  // The same over IPv6.
  got = Curl("https://[" + std::string(kOrigin6) + "]/4096", {"-g"});
  EXPECT_EQ(got.exit_status, 0) << got.err << engine_->ErrSoFar();
  EXPECT_EQ(got.out, "4096");

  // A name sniffed from the TLS hello decides, and the connection still arrives intact.
  got =
      Curl("https://sniffed.test/2000", {"--resolve", "sniffed.test:443:" + std::string(kOrigin)});
  EXPECT_EQ(got.exit_status, 0) << got.err << engine_->ErrSoFar();
  EXPECT_EQ(got.out, "2000");
  EXPECT_EQ(SeenBy(kOrigin), kVethA) << "sent direct by the rule on the sniffed name";

  // The split rule: straight from a, bound to its physical interface.
  got = Curl("https://" + std::string(kSplit) + "/1000");
  EXPECT_EQ(got.exit_status, 0) << got.err << engine_->ErrSoFar();
  EXPECT_EQ(SeenBy(kSplit), kVethA);
  EXPECT_NE(engine_->ErrSoFar().find("inbound connection from 172.18.0.1:"), std::string::npos)
      << "connections reach the router with their original source";

  // A UDP exchange through the TUN, sent direct by the split rule.
  const ProcessOutcome udp = RunCommand({kIp, "netns", "exec", a_, kPython, "-c",
                                         "import socket, sys\n"
                                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                         "s.settimeout(5)\n"
                                         "s.sendto(b'ping', (sys.argv[1], 7))\n"
                                         "data, peer = s.recvfrom(100)\n"
                                         "print(data.decode(), peer[0])\n",
                                         kSplit});
  EXPECT_EQ(udp.out, std::string("echo:ping ") + kSplit + "\n") << udp.err << engine_->ErrSoFar();
  EXPECT_EQ(SeenBy(kSplit, "UDP"), kVethA);

  engine_->Signal(SIGTERM);
  const ProcessOutcome stopped = engine_->Wait(10s);
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
  EXPECT_EQ(Leftovers(), "");
  // With the TUN gone, a's traffic takes its own routes again.
  got = Curl("https://" + std::string(kOrigin) + "/10");
  EXPECT_EQ(got.exit_status, 0) << got.err;
  EXPECT_EQ(SeenBy(kOrigin), kVethA);
}

TEST_F(TunNetnsTest, ARestartAfterACrashRemovesTheLeftoversFirst) {
  ASSERT_NO_FATAL_FAILURE(StartEngine(Document()));
  engine_->Signal(SIGKILL);
  (void)engine_->Wait(5s);
  ASSERT_NE(Leftovers(), "") << "a killed engine cannot clean up";

  ASSERT_NO_FATAL_FAILURE(StartEngine(Document()));
  const ProcessOutcome got = Curl("https://" + std::string(kOrigin) + "/100");
  EXPECT_EQ(got.exit_status, 0) << got.err << engine_->ErrSoFar();
  engine_->Signal(SIGTERM);
  EXPECT_EQ(engine_->Wait(10s).exit_status, 0);
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(TunNetnsTest, WithoutNetAdminStartFailsClearlyAndAddsNothing) {
  Write("engine.json", Document());
  const ProcessOutcome r =
      RunCommand({kIp, "netns", "exec", a_, "/usr/bin/setpriv", "--bounding-set", "-net_admin",
                  "--inh-caps", "-net_admin", VELN_ENGINE_BINARY, "run", Path("engine.json")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("start engine: start inbound/tun[tun-in]: create tun device veln-tun: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("needs CAP_NET_ADMIN"), std::string::npos) << r.err;
  EXPECT_EQ(Leftovers(), "");
}

// A UDP flow's outbound side for the in-process test: a real socket of namespace "a", kept on its
// physical interface as the engine's own sockets are.
class SocketPacketConn final : public engine::PacketConn {
 public:
  explicit SocketPacketConn(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<base::Result<engine::ReceivedPacket>> ReadPacket(
      boost::asio::mutable_buffer buf) override {
    boost::asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(buf, from, engine::kAwaitResult);
    if (ec) co_return base::Error::Msg(ec.message());
    co_return engine::ReceivedPacket{n, engine::Destination::Address(from.address(), from.port())};
  }
  boost::asio::awaitable<base::Result<void>> WritePacket(boost::asio::const_buffer buf,
                                                         const engine::Destination& to) override {
    auto [ec, n] = co_await socket_.async_send_to(
        buf, boost::asio::ip::udp::endpoint(to.address(), to.port), engine::kAwaitResult);
    if (ec) co_return base::Error::Msg(ec.message());
    co_return base::Result<void>{};
  }
  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::asio::ip::udp::socket socket_;
};

// Runs `body` on a thread that has entered namespace `ns`.
void InNamespace(const std::string& ns, const std::function<void()>& body) {
  std::thread([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    body();
  }).join();
}

TEST_F(TunNetnsTest, OutgoingSocketsFollowTheDefaultRoute) {
  namespace ip = boost::asio::ip;
  InNamespace(a_, [&] {
    EXPECT_EQ(engine::OutgoingInterfaceFor(ip::make_address(kOrigin)), std::nullopt)
        << "nothing is bound before anyone asks for it";
    ASSERT_TRUE(engine::EnableOutgoingInterface());
    EXPECT_EQ(engine::OutgoingInterfaceFor(ip::make_address(kOrigin)), "vta");
    EXPECT_EQ(engine::OutgoingInterfaceFor(ip::make_address("fd00:232::2")), "vta");
    EXPECT_EQ(engine::OutgoingInterfaceFor(ip::make_address("127.0.0.1")), std::nullopt);
    EXPECT_EQ(engine::OutgoingInterfaceFor(ip::make_address(kVethA)), std::nullopt)
        << "an address of this machine";
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {kIp, "link", "add", "vtd", "type", "veth", "peer", "name", "vte"},
             {kIp, "addr", "add", "10.240.0.1/24", "dev", "vtd"},
             {kIp, "link", "set", "vte", "up"},
             {kIp, "link", "set", "vtd", "up"},
             {kIp, "route", "replace", "default", "via", "10.240.0.2"}}) {
      ASSERT_EQ(RunCommand(argv).exit_status, 0) << argv[1];
    }
    EXPECT_TRUE(WaitFor(
        [] { return engine::OutgoingInterfaceFor(ip::make_address(kOrigin)) == "vtd"; }, 2s))
        << "the change is followed";
    engine::DisableOutgoingInterface();
    EXPECT_EQ(engine::OutgoingInterfaceFor(ip::make_address(kOrigin)), std::nullopt);
  });
}

// UDP from the TUN, with the inbound in this process: the test's thread enters namespace "a"
// (threads the engine's io_context starts there inherit it).
TEST_F(TunNetnsTest, UdpFlowsGetTheirRepliesFromTheOriginalDestinationAndIcmpStaysInside) {
  namespace net = boost::asio;
  using udp = net::ip::udp;
  std::thread([&] {
    const int ns = open(("/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    close(ns);
    ASSERT_TRUE(engine::EnableOutgoingInterface());
    net::io_context io;
    auto work = net::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    // Before the TUN, ICMP reaches the origin; with it, it must not (see below).
    EXPECT_EQ(
        RunCommand({kIp, "netns", "exec", a_, "ping", "-c", "1", "-W", "2", kOrigin}).exit_status,
        0);

    std::atomic<int> flows{0};
    engine::inbound::TunInboundOptions options;
    options.address = {{net::ip::make_address("172.18.0.1"), 30}};
    options.auto_route = true;
    options.strict_route = true;
    engine::inbound::TunConnectPacketFunc connect_packet =
        [&](engine::Metadata meta, std::span<const std::uint8_t> first)
        -> net::awaitable<base::Result<std::unique_ptr<engine::PacketConn>>> {
      EXPECT_EQ(std::string(first.begin(), first.end()).rfind("ping ", 0), 0u)
          << "the flow's first payload";
      EXPECT_EQ(meta.inbound_tag, "tun-in");
      EXPECT_EQ(meta.network, "udp");
      EXPECT_EQ(meta.source.address(), net::ip::make_address("172.18.0.1"));
      ++flows;
      udp::socket socket(co_await net::this_coro::executor, udp::v4());
      EXPECT_TRUE(engine::BindOutgoingSocket(socket.native_handle(), meta.destination.address()));
      co_return std::make_unique<SocketPacketConn>(std::move(socket));
    };
    engine::inbound::TunConnectFunc connect = [](engine::Metadata, engine::inbound::TunPeekFunc)
        -> net::awaitable<base::Result<std::unique_ptr<engine::Stream>>> {
      co_return base::Error::Msg("no TCP in this test");
    };
    auto inbound =
        engine::inbound::TunInbound::Start(io.get_executor(), options, connect, connect_packet, {});
    ASSERT_TRUE(inbound) << inbound.error().message();

    // Two sockets, two flows; each gets its own answers, from the address it sent to.
    for (int client = 0; client < 2; ++client) {
      udp::socket socket(io, udp::v4());
      const udp::endpoint origin(net::ip::make_address(kOrigin), 7);
      for (int round = 0; round < 3; ++round) {
        const std::string ping = "ping " + std::to_string(client) + "." + std::to_string(round);
        socket.send_to(net::buffer(ping), origin);
        std::array<char, 256> buf{};
        udp::endpoint from;
        auto got = socket.async_receive_from(net::buffer(buf), from, net::use_future);
        ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "no echo for " << ping;
        const std::size_t n = got.get();
        EXPECT_EQ(std::string(buf.data(), n), "echo:" + ping);
        EXPECT_EQ(from, origin);
      }
    }
    EXPECT_EQ(flows.load(), 2);
    EXPECT_EQ(SeenBy(kOrigin, "UDP"), kVethA) << "sent by the flow's socket on a's interface";

    // ICMP is dropped inside: it never leaves through a's interface.
    EXPECT_NE(
        RunCommand({kIp, "netns", "exec", a_, "ping", "-c", "1", "-W", "1", kOrigin}).exit_status,
        0);

    (*inbound)->Close();
    EXPECT_TRUE(WaitFor([&] { return (*inbound)->active() == 0; }, 3s));
    inbound->reset();
    work.reset();
    for (std::thread& t : threads) t.join();
    engine::DisableOutgoingInterface();
  }).join();
  EXPECT_EQ(Leftovers(), "");
}

// The document a front-end gets from the configuration builder with TUN mode and a split tunnel,
// run by the engine: DNS arriving in the TUN is answered from the fake pool (names that stay in
// the tunnel) or by the network's real resolver (names sent direct), connections to fake
// addresses reach their names through the node, and the split lists decide by destination and
// by application. Where each request really went is read from the origin's log.
class TunDocumentTest : public TunNetnsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TunNetnsTest::SetUp());
    if (IsSkipped()) return;
    for (const char* tool : {kKnotd, kDig, kWget}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(StartDns());
  }

  // knotd in "b" on port 53 of kDns, serving the zone "test".
  void StartDns() {
    std::filesystem::create_directories(Path("knot"));
    Write("knot/test.zone", std::string("$ORIGIN test.\n$TTL 60\n"
                                        "@ SOA ns.test. admin.test. 1 3600 600 86400 60\n"
                                        "@ NS ns.test.\n"
                                        "ns A ") +
                                kDns + "\norigin A " + kOrigin + "\ndirect A " + kSplit + "\n");
    const std::string root = Path("knot");
    Write("knot.conf", "server:\n    rundir: \"" + root + "\"\n    listen: " + kDns +
                           "@53\n    udp-workers: 1\n    tcp-workers: 1\n"
                           "    background-workers: 1\n"
                           "database:\n    storage: \"" + root + "\"\n"
                           "log:\n  - target: stderr\n    any: warning\n"
                           "template:\n  - id: default\n    storage: \"" + root + "\"\n"
                           "    file: \"%s.zone\"\n    journal-content: none\n"
                           "zone:\n  - domain: test\n");
    dns_ = Start(b_, {kKnotd, "-c", Path("knot.conf")});
    ASSERT_TRUE(dns_);
    ASSERT_TRUE(WaitFor([&] {
      return RunCommand({kIp, "netns", "exec", b_, kDig, "+short", "+tries=1", "+time=1",
                         "origin.test", "A"})
                 .out == std::string(kOrigin) + "\n";
    })) << dns_->ErrSoFar();
  }

  // Starts the engine in "a" on the builder's document for one Trojan node and `split`.
  void StartBuiltEngine(const engineconf::SplitTunnel& split) {
    bundle::NodeEntry node;
    node.ID = "n1";
    node.Transport = "trojan";
    node.Addr = kNode;
    node.Port = 443;
    node.Password = kPassword;
    node.SNI = "node.test";
    node.Fingerprint = "chrome";
    node.TLSCert = ca_pem_;
    engineconf::Options options;
    options.TUN = true;
    options.URLTestURL = "https://origin.test/0";
    options.LogOutput = Path("engine.log");
    options.CacheFile = Path("cache.db");
    options.Split = split;
    base::Result<platform::json::Value> doc = engineconf::BuildClientConfig({node}, options);
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_NO_FATAL_FAILURE(StartEngine(platform::json::Write(*doc)));
  }

  std::string EngineLog() const {
    base::Result<std::string> log = platform::fs::ReadFile(Path("engine.log"));
    return engine_->ErrSoFar() + (log ? *log : std::string());
  }

  // The A records dig gets inside "a" from the resolver of resolv.conf (through the TUN).
  std::string Dig(const std::string& name) {
    const ProcessOutcome r = RunCommand(
        {kIp, "netns", "exec", a_, kDig, "+short", "+tries=1", "+time=5", name, "A"}, 15s);
    return r.out;
  }

  ProcessOutcome Wget(const std::string& url) {
    return RunCommand({kIp, "netns", "exec", a_, kWget, "-q", "-T", "20", "-t", "1",
                       "--ca-certificate=" + Path("ca.pem"), "-O", "/dev/null", url},
                      30s);
  }

  // One datagram to the origin's UDP echo from Python in "a" (a name is looked up through the
  // TUN); the echo is printed.
  ProcessOutcome Udp(const std::string& host) {
    return RunCommand({kIp, "netns", "exec", a_, kPython, "-c",
                       "import socket, sys\n"
                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                       "s.settimeout(5)\n"
                       "s.sendto(b'ping', (sys.argv[1], 7))\n"
                       "print(s.recvfrom(100)[0].decode())\n",
                       host},
                      15s);
  }

  // Which way the request `got` made reached the origin's `address`: "direct" (from a's own
  // address) or "node"; otherwise what went wrong.
  std::string Way(const ProcessOutcome& got, const char* address, const char* kind = "GET") {
    if (got.exit_status != 0) return "failed: " + got.err + EngineLog();
    const std::string seen = SeenBy(address, kind);
    if (seen.empty()) return "not seen by the origin";
    return seen == kVethA ? "direct" : "node";
  }

  void StopEngine() {
    engine_->Signal(SIGTERM);
    const ProcessOutcome stopped = engine_->Wait(10s);
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_EQ(Leftovers(), "");
  }

  static bool IsFake(const std::string& answer) { return answer.rfind("198.1", 0) == 0; }
};

TEST_F(TunDocumentTest, ExcludeListsSendTheirSitesAndAppsDirectAndTheRestThroughTheNode) {
  engineconf::SplitTunnel split;
  split.Enabled = true;
  split.Sites = {"*.direct.test", kSplit};
  split.Apps = {"wget"};
  ASSERT_NO_FATAL_FAILURE(StartBuiltEngine(split));

  // Tunnelled names get fake addresses; the excluded site gets its real one.
  const std::string fake = Dig("origin.test");
  EXPECT_TRUE(IsFake(fake)) << fake << EngineLog();
  EXPECT_EQ(Dig("origin.test"), fake) << "one stable address per name";
  EXPECT_EQ(Dig("direct.test"), std::string(kSplit) + "\n") << EngineLog();

  // curl resolves through the TUN too: the fake address leads through the node to the name.
  constexpr int kSize = 4 << 20;
  const ProcessOutcome download = Curl("https://origin.test/" + std::to_string(kSize));
  EXPECT_EQ(Way(download, kOrigin), "node");
  EXPECT_EQ(download.out, std::to_string(kSize));
  EXPECT_EQ(Way(Curl("https://direct.test/1000"), kSplit), "direct") << "an excluded site";
  EXPECT_EQ(Way(Wget("https://origin.test/1000"), kOrigin), "direct") << "an excluded app";

  // UDP to a fake address crosses the node; to the excluded address it goes direct.
  EXPECT_EQ(Way(Udp("origin.test"), kOrigin, "UDP"), "node");
  EXPECT_EQ(Way(Udp(kSplit), kSplit, "UDP"), "direct");

  StopEngine();
}

TEST_F(TunDocumentTest, IncludeListsKeepOnlyTheirSitesAndAppsInTheTunnel) {
  engineconf::SplitTunnel split;
  split.Enabled = true;
  split.IncludeSites = true;
  split.Sites = {"origin.test"};
  split.IncludeApps = true;
  split.Apps = {"curl"};
  ASSERT_NO_FATAL_FAILURE(StartBuiltEngine(split));

  // Only the included site is answered from the fake pool.
  EXPECT_TRUE(IsFake(Dig("origin.test"))) << EngineLog();
  EXPECT_EQ(Dig("direct.test"), std::string(kSplit) + "\n") << EngineLog();

  EXPECT_EQ(Way(Curl("https://origin.test/100000"), kOrigin), "node")
      << "the included app to the included site";
  EXPECT_EQ(Way(Curl("https://direct.test/1000"), kSplit), "direct") << "a site not listed";
  EXPECT_EQ(Way(Wget("https://origin.test/1000"), kOrigin), "direct") << "an app not listed";
  EXPECT_EQ(Way(Udp("origin.test"), kOrigin, "UDP"), "direct") << "Python is not listed";

  StopEngine();
}

}  // namespace
