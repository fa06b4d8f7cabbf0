/*
 * Runs the engine end to end over loopback sockets and real curl processes, checking what clients
 * and origins actually see. StartDocument chains Parse, Instance::Create and Start and returns the
 * first phase's error; StartEngine wraps it for tests that expect success, and Client is a
 * blocking SOCKS5 client whose reads give up after ten seconds. Bodies come from LoopbackServer
 * origins and are compared by SHA-256 digest. The tests cover every proxy dialect, half-close,
 * refused targets, aborted handshakes, Close with connections in flight, start and parse errors,
 * rules and groups, sniffing, and DNS hijacking with fake addresses kept in a cache file across a
 * restart.
 */
#include "engine/engine.h"

#include <future>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/loopback_server.h"
#include "engine/dns/message.h"
#include "engine/group/selector.h"
#include "platform/crypto/crypto.h"
#include "platform/dns/dns.h"
#include "platform/fs/fs.h"
#include "testing/knot_server.h"
#include "testing/process.h"

namespace engine {
namespace {

using tcp = net::ip::tcp;
using engine::testing::LoopbackServer;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The generator has a fixed seed, so equal sizes always give equal bytes; each char keeps only the
// low 8 bits of a 32-bit draw.
std::string RandomBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Bodies are compared as hex digests, so a failing check on megabytes of data reports two short
// strings.
std::string Sha256Hex(std::string_view data) {
  return platform::crypto::HexEncode(platform::crypto::Sha256(data));
}

// Port 0 lets the system choose a free port, which tests read back through MixedEndpoint; the only
// outbound is direct, so every connection goes straight to its destination.
constexpr std::string_view kDirectDocument = R"({
  "log": {"level": "warn"},
  "inbounds": [{"type": "mixed", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 0}],
  "outbounds": [{"type": "direct", "tag": "direct"}]
})";

// Runs the three phases on `json`; the first failing phase's error, or the started instance.
Result<std::unique_ptr<Instance>> StartDocument(std::string_view json,
                                                const Context& context = NewContext()) {
  // When no context is passed, the default argument's temporary lives until the call returns, so
  // the reference stays valid through all three phases.
  Result<option::Options> options = Parse(context, json);
  if (!options) return options.error();
  Result<std::unique_ptr<Instance>> instance = Instance::Create(context, *options);
  if (!instance) return instance.error();
  if (Result<void> started = (*instance)->Start(); !started) return started.error();
  return instance;
}

// Records a non-fatal failure carrying the phase's error and returns null, so every caller checks
// with ASSERT_NE before using the instance.
std::unique_ptr<Instance> StartEngine(std::string_view json = kDirectDocument) {
  Result<std::unique_ptr<Instance>> instance = StartDocument(json);
  EXPECT_TRUE(instance) << instance.error().message();
  return instance ? std::move(*instance) : nullptr;
}

// A blocking client socket with a receive timeout, so no test can hang on a read.
struct Client {
  // io is declared first because members are built in declaration order and the socket needs the
  // io_context.
  net::io_context io;
  tcp::socket socket{io};

  explicit Client(std::uint16_t port) {
    // The throwing connect overload: a refused proxy port aborts the test at once. The SO_RCVTIMEO
    // of ten seconds makes a blocked read fail instead of hanging the test.
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    timeval tv{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  void Send(std::string_view bytes) { net::write(socket, net::buffer(bytes)); }
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    // The error is ignored on purpose: on end of stream or timeout the result is just shorter,
    // e.g. Read(12) against a peer that closed after 2 bytes returns those 2.
    const std::size_t got = net::read(socket, net::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // Everything until the peer's end of stream (or an error).
  std::string ReadAll() {
    std::string out;
    boost::system::error_code ec;
    // Reading into a dynamic buffer until an error collects everything up to end of stream; a
    // timeout also ends it, returning whatever had arrived.
    net::read(socket, net::dynamic_buffer(out), ec);
    return out;
  }
  // SOCKS5 CONNECT to ip:port (127.0.0.1 unless given); returns the server's 12 reply bytes.
  std::string Socks5Connect(std::uint16_t port, const char* ip = "127.0.0.1") {
    const auto bytes = net::ip::make_address_v4(ip).to_bytes();
    // The greeting offers one method, no authentication; the request is CONNECT with an IPv4
    // address, then its four bytes, then the port high byte first, e.g. port 8080 = 0x1F90 is sent
    // as 0x1F, 0x90.
    Send("\x05\x01\x00"s + "\x05\x01\x00\x01"s +
         std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) +
         static_cast<char>(port >> 8) + static_cast<char>(port & 0xff));
    // Two bytes answer the greeting and ten bytes form an IPv4 reply, so 12 covers the whole
    // answer when the connect succeeds.
    return Read(12);
  }
};

// The expected answer: the no-authentication method, then success with an all-zero IPv4 address
// and port.
const std::string kSocks5Ok = "\x05\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;

TEST(EngineTest, CurlFetchesThroughEveryDialect) {
  // 4 << 20 is 4 MiB, large enough that the relay must pass many reads and writes.
  const std::string body = RandomBytes(4 << 20);
  LoopbackServer origin(LoopbackServer::ServeBody(body));
  std::unique_ptr<Instance> engine = StartEngine();
  ASSERT_NE(engine, nullptr);
  const std::string proxy = "127.0.0.1:" + std::to_string(engine->MixedEndpoint()->port());
  const std::string by_name = "http://localhost:" + std::to_string(origin.port()) + "/big";
  const std::string by_ip = "http://127.0.0.1:" + std::to_string(origin.port()) + "/big";
  // Hostname variants (socks5-hostname, socks4a, HTTP proxy) pass the name for the engine to
  // resolve; socks5 and socks4 get a literal address. With -p curl tunnels through a CONNECT
  // request instead of sending the request in forward-proxy form.
  const std::vector<std::vector<std::string>> variants = {
      {"--socks5-hostname", proxy, by_name}, {"--socks5", proxy, by_ip},
      {"--socks4a", proxy, by_name},         {"--socks4", proxy, by_ip},
      {"-x", "http://" + proxy, by_name},    {"-p", "-x", "http://" + proxy, by_name},
  };
  for (const auto& variant : variants) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), variant.begin(), variant.end());
    SCOPED_TRACE(variant[0] + " " + variant[1]);
    Result<testing_support::Process> curl = testing_support::Process::Start(argv, {});
    ASSERT_TRUE(curl) << curl.error().message();
    // The wait of 40 s is longer than curl's own 30 s limit, so a stalled transfer ends with
    // curl's error rather than a killed process.
    testing_support::ProcessOutcome out = curl->Wait(40s);
    EXPECT_EQ(out.exit_status, 0) << out.err;
    // The size check comes before the digest so a truncated body shows how many bytes arrived.
    EXPECT_EQ(out.out.size(), body.size());
    EXPECT_EQ(Sha256Hex(out.out), Sha256Hex(body));
  }
  EXPECT_TRUE(engine->Close());
}

TEST(EngineTest, HalfCloseWorksBothWays) {
  std::unique_ptr<Instance> engine = StartEngine();
  ASSERT_NE(engine, nullptr);
  const std::uint16_t port = engine->MixedEndpoint()->port();

  // The client ends its sending first; the answer still arrives.
  LoopbackServer echo(LoopbackServer::EchoAfterEof);
  const std::string payload = RandomBytes(1 << 20);
  Client c1(port);
  ASSERT_EQ(c1.Socks5Connect(echo.port()), kSocks5Ok);
  c1.Send(payload);
  // Only the client's send side is closed: the engine must pass the end of stream on to the origin
  // while still relaying the answer back. EXPECT_TRUE on == avoids printing a megabyte on failure.
  c1.socket.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(c1.ReadAll() == payload);

  // The server ends its sending first; the client's late bytes still reach it.
  std::promise<std::string> late;
  // The greeter writes, closes its send side, then reads until end of stream; the promise carries
  // what it received back to the test thread.
  LoopbackServer greeter([&](tcp::socket& s) {
    net::write(s, net::buffer("hello", 5));
    s.shutdown(tcp::socket::shutdown_send);
    std::string got;
    boost::system::error_code ec;
    net::read(s, net::dynamic_buffer(got), ec);
    late.set_value(got);
  });
  Client c2(port);
  ASSERT_EQ(c2.Socks5Connect(greeter.port()), kSocks5Ok);
  // ReadAll returns only once the engine has forwarded the origin's end of stream to the client.
  EXPECT_EQ(c2.ReadAll(), "hello");
  c2.Send("late bytes");
  c2.socket.shutdown(tcp::socket::shutdown_send);
  std::future<std::string> got = late.get_future();
  // A bounded wait, so a lost end of stream fails the test instead of blocking it.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "late bytes");
}

TEST(EngineTest, DeadTargetGetsConnectionRefused) {
  std::uint16_t dead_port = 0;
  {
    net::io_context io;
    // Binding port 0 and closing the acceptor at the end of the block leaves a known port with no
    // listener, so connecting there is refused.
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    dead_port = a.local_endpoint().port();
  }
  std::unique_ptr<Instance> engine = StartEngine();
  ASSERT_NE(engine, nullptr);
  Client c(engine->MixedEndpoint()->port());
  // A reply code of 5 is the SOCKS5 connection-refused answer; the engine then closes, so nothing
  // more follows.
  EXPECT_EQ(c.Socks5Connect(dead_port), "\x05\x00"s + "\x05\x05\x00\x01\0\0\0\0\0\0"s);
  EXPECT_EQ(c.ReadAll(), "");
}

// Clients that give up half way through the SOCKS5 handshake end only their own session.
TEST(EngineTest, ClientsLeavingMidHandshakeAreHarmless) {
  std::unique_ptr<Instance> engine = StartEngine();
  ASSERT_NE(engine, nullptr);
  const std::uint16_t port = engine->MixedEndpoint()->port();
  // Each client leaves after the method reply and before sending a request; odd rounds set linger
  // to zero so the close becomes a reset, even rounds close normally.
  for (int i = 0; i < 20; ++i) {
    Client c(port);
    c.Send("\x05\x01\x00"s);
    EXPECT_EQ(c.Read(2), "\x05\x00"s);
    if (i % 2 == 1) {
      // A reset instead of an orderly close.
      c.socket.set_option(net::socket_base::linger(true, 0));
    }
    c.socket.close();
  }
  LoopbackServer echo(LoopbackServer::EchoAfterEof);
  Client after(port);
  // A full CONNECT after twenty aborted sessions shows the listener kept accepting.
  EXPECT_EQ(after.Socks5Connect(echo.port()), kSocks5Ok);
  EXPECT_TRUE(engine->Close());
}

TEST(EngineTest, CloseEndsConnectionsInFlight) {
  // The origin never answers and never closes by itself.
  LoopbackServer silent([](tcp::socket& s) {
    std::string sink;
    boost::system::error_code ec;
    net::read(s, net::dynamic_buffer(sink), ec);
  });
  std::unique_ptr<Instance> engine = StartEngine();
  ASSERT_NE(engine, nullptr);
  const std::uint16_t port = engine->MixedEndpoint()->port();
  Client relaying(port);
  ASSERT_EQ(relaying.Socks5Connect(silent.port()), kSocks5Ok);
  // One session is relaying to an origin that never answers; the other is stuck after two bytes of
  // greeting, the version and a method count with no methods.
  relaying.Send("some bytes");
  Client handshaking(port);
  handshaking.Send("\x05\x01");  // half a greeting

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine->Close());
  // Under two seconds shows Close forces both sessions shut instead of waiting for them to end by
  // themselves.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(relaying.ReadAll(), "");
  EXPECT_EQ(handshaking.ReadAll(), "");
  // The listener is gone, and a second Close is harmless.
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  // A refused connect on the same port shows the listener was already closed when Close returned.
  EXPECT_EQ(ec, net::error::connection_refused);
  EXPECT_TRUE(engine->Close());
}

TEST(EngineTest, BindFailureIsAStartError) {
  net::io_context io;
  // taken stays open for the whole test, keeping the port busy so the mixed inbound's bind fails;
  // the message ends with the system's own error text.
  tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());
  Result<std::unique_ptr<Instance>> instance = StartDocument(
      R"({"inbounds": [{"type": "mixed", "tag": "socks-in", "listen": "127.0.0.1",
                        "listen_port": )" +
      port + R"(}],
          "outbounds": [{"type": "direct", "tag": "direct"}]})");
  ASSERT_FALSE(instance);
  EXPECT_EQ(instance.error().message(), "start inbound/mixed[socks-in]: listen tcp 127.0.0.1:" +
                                            port + ": bind: Address already in use");
}

// The document's rules decide: a zone name on port 80 is sent to the local origin by the
// override, everything else falls to the final selector, whose only node is dead.
TEST(EngineTest, RulesAndGroupsRouteConnections) {
  const std::string body = RandomBytes(1 << 20);
  LoopbackServer origin(LoopbackServer::ServeBody(body));
  std::uint16_t dead_port = 0;
  {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    dead_port = a.local_endpoint().port();
  }
  // The rule matches the name veln or any name ending in .veln, but only on port 80, and rewrites
  // the destination to the local origin; node-0 points at a port with no listener.
  const std::string json = R"({
    "log": {"level": "error"},
    "inbounds": [{"type": "mixed", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 0}],
    "outbounds": [
      {"type": "trojan", "tag": "node-0", "server": "127.0.0.1", "server_port": )" +
                           std::to_string(dead_port) + R"(, "password": "p",
       "tls": {"enabled": true, "server_name": "node.example"}},
      {"type": "urltest", "tag": "auto", "outbounds": ["node-0"],
       "url": "http://127.0.0.1:1/generate_204", "interval": "3m"},
      {"type": "selector", "tag": "select", "outbounds": ["node-0", "auto"], "default": "auto"},
      {"type": "direct", "tag": "direct"}],
    "route": {"final": "select", "rules": [
      {"domain": ["veln"], "domain_suffix": [".veln"], "port": [80], "action": "route",
       "outbound": "direct", "override_address": "127.0.0.1", "override_port": )" +
                           std::to_string(origin.port()) + R"(}]}
  })";
  std::unique_ptr<Instance> engine = StartEngine(json);
  ASSERT_NE(engine, nullptr);
  const std::string proxy = "127.0.0.1:" + std::to_string(engine->MixedEndpoint()->port());

  auto fetch = [&](const std::string& url) {
    Result<testing_support::Process> curl = testing_support::Process::Start(
        {"/usr/bin/curl", "-sS", "--max-time", "20", "--socks5-hostname", proxy, url}, {});
    EXPECT_TRUE(curl);
    return curl->Wait(30s);
  };
  // shop.veln ends in .veln and the URL has no port, so port 80 applies and the override sends the
  // request to the local origin.
  testing_support::ProcessOutcome shop = fetch("http://shop.veln/big");
  EXPECT_EQ(shop.exit_status, 0) << shop.err;
  EXPECT_EQ(Sha256Hex(shop.out), Sha256Hex(body));
  // Port 443 is not in the rule: the connection goes to the dead node and fails.
  testing_support::ProcessOutcome other = fetch("http://shop.veln:443/big");
  // Port 443 misses the rule, so the final outbound select handles it; its choice, auto, can only
  // use node-0, whose server is dead.
  EXPECT_NE(other.exit_status, 0);

  auto* group = dynamic_cast<OutboundGroup*>(engine->FindOutbound("auto"));
  ASSERT_NE(group, nullptr);
  // node-0 is auto's only member, so it is the member auto reports.
  EXPECT_EQ(group->Now(), "node-0");
  ASSERT_NE(engine->DefaultOutbound(), nullptr);
  // route.final names select, so the default is select and not node-0, the first outbound.
  EXPECT_EQ(engine->DefaultOutbound()->tag(), "select");
  EXPECT_EQ(engine->FindOutbound("nope"), nullptr);
  EXPECT_TRUE(engine->Close());
}

// A sniff rule sees what clients of every dialect send first: the connection is answered early so
// its client speaks, and what it sent still reaches the origin unchanged. The route rule needs the
// sniffed protocol and the name, so it only matches when sniffing really happened; everything
// else goes direct to the destination as asked.
TEST(EngineTest, SniffingSeesClientsOfEveryDialect) {
  LoopbackServer plain(LoopbackServer::ServeBody("plain origin"));
  LoopbackServer sniffed(LoopbackServer::ServeBody("sniffed origin"));
  const std::string json = R"({
    "log": {"level": "error"},
    "inbounds": [{"type": "mixed", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 0}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"rules": [
      {"action": "sniff"},
      {"protocol": ["http"], "domain": ["sniffed.test"], "action": "route", "outbound": "direct",
       "override_address": "127.0.0.1", "override_port": )" +
                           std::to_string(sniffed.port()) + R"(}]}
  })";
  std::unique_ptr<Instance> engine = StartEngine(json);
  ASSERT_NE(engine, nullptr);
  const std::string proxy = "127.0.0.1:" + std::to_string(engine->MixedEndpoint()->port());
  const std::string by_ip = "http://127.0.0.1:" + std::to_string(plain.port()) + "/";
  // Each case connects to the plain origin by IP; only a Host header of sniffed.test, seen by
  // sniffing, lets the route rule send it to the sniffed origin instead.
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--socks5", proxy, "-H", "Host: sniffed.test", by_ip}, "sniffed origin"},
      {{"--socks4", proxy, "-H", "Host: sniffed.test", by_ip}, "sniffed origin"},
      {{"-p", "-x", "http://" + proxy, "-H", "Host: sniffed.test", by_ip}, "sniffed origin"},
      // Absolute form: the destination already is the name; the protocol comes from sniffing.
      {{"-x", "http://" + proxy, "http://sniffed.test:1/"}, "sniffed origin"},
      {{"--socks5", proxy, "-H", "Host: other.test", by_ip}, "plain origin"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Result<testing_support::Process> curl = testing_support::Process::Start(argv, {});
    ASSERT_TRUE(curl) << curl.error().message();
    testing_support::ProcessOutcome out = curl->Wait(30s);
    EXPECT_EQ(out.exit_status, 0) << out.err;
    EXPECT_EQ(out.out, c.want);
  }
  EXPECT_TRUE(engine->Close());
}

// Each document fails in the phase where the problem is first visible, with its context first.
TEST(EngineTest, DocumentErrorsNameTheirPhaseAndElement) {
  // Create-phase errors carry a create or initialize prefix; the dependency, cycle and
  // default-lookup errors carry none; errors met while starting one element name it with start
  // type[tag].
  const struct {
    const char* name;
    std::string json;
    std::string error;
  } cases[] = {
      {"log level", R"({"log": {"level": "verbose"}})",
       "create log factory: parse log level: unknown log level: verbose"},
      {"missing listen", R"({"inbounds": [{"type": "mixed", "listen_port": 1}]})",
       "initialize inbound[0]: missing listen address"},
      {"missing dependency",
       R"({"outbounds": [{"type": "selector", "tag": "select", "outbounds": ["node-9"]}]})",
       "dependency[node-9] not found for outbound[select]"},
      {"cycle",
       R"({"outbounds": [{"type": "selector", "tag": "a", "outbounds": ["b"]},
                         {"type": "selector", "tag": "b", "outbounds": ["a"]}]})",
       "circular outbound dependency: a -> b -> a"},
      {"selector default",
       R"({"outbounds": [{"type": "direct", "tag": "d"},
                         {"type": "selector", "tag": "select", "outbounds": ["d"],
                          "default": "node-9"}]})",
       "start outbound/selector[select]: default outbound not found: node-9"},
      {"final", R"({"outbounds": [{"type": "direct", "tag": "d"}], "route": {"final": "select"}})",
       "default outbound not found: select"},
      {"method not built",
       R"({"outbounds": [{"type": "shadowsocks", "tag": "node-0", "server": "127.0.0.1",
                          "server_port": 1, "method": "none", "password": "pw"}]})",
       "initialize outbound[0]: shadowsocks method not supported: none"},
      {"shadowtls version",
       R"({"outbounds": [{"type": "shadowtls", "tag": "node-0-stls", "server": "127.0.0.1",
                          "server_port": 1, "version": 2, "password": "pw",
                          "tls": {"enabled": true, "server_name": "node.test"}}]})",
       "initialize outbound[0]: shadowtls version 2 is not supported"},
      {"tun stack",
       R"({"inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.18.0.1/30"],
                         "stack": "quantum"}]})",
       "start inbound/tun[tun-in]: unknown stack: quantum"},
      {"dns rule without server",
       R"({"dns": {"servers": [{"type": "local", "tag": "local"}], "rules": [{"domain": ["a"]}]}})",
       "initialize dns router: parse dns rule[0]: missing server field"},
      {"dns final", R"({"dns": {"servers": [{"type": "local", "tag": "local"}], "final": "x"}})",
       "default DNS server not found: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Instance>> instance = StartDocument(c.json);
    ASSERT_FALSE(instance);
    EXPECT_EQ(instance.error().message(), c.error);
  }
}

// The TUN flow's DNS half through the SOCKS port: a hijacked DNS-over-TCP connection gets fake
// addresses for tunnelled names and real answers for the rest, a connection to a fake address
// reaches its name, and the cache file keeps the mapping and the selector's choice across a
// restart.
TEST(EngineDnsTest, HijackFakeAddressesAndTheCacheFile) {
  // knotd serves the veln zone as an authoritative server, giving site.direct.veln an address the
  // system's resolver does not know.
  if (!testing_support::KnotServer::Available()) GTEST_SKIP() << "knotd is not installed";
  auto knot = testing_support::KnotServer::Start(
      {{"veln",
        "$ORIGIN veln.\n$TTL 300\n@ IN SOA ns admin 1 3600 600 86400 60\n"
        "@ IN NS ns\nns IN A 127.0.0.1\nsite.direct IN A 127.0.0.1\n"}});
  ASSERT_TRUE(knot) << knot.error().message();
  auto dir = *platform::fs::TempDir::Create();
  LoopbackServer origin([](tcp::socket& s) { net::write(s, net::buffer("from localhost"s)); });

  const std::string document = R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "mixed", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 0}],
    "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "direct", "tag": "direct-2"},
                  {"type": "selector", "tag": "select", "outbounds": ["direct", "direct-2"]}],
    "route": {"rules": [{"port": [53], "action": "hijack-dns"}], "final": "select",
              "default_domain_resolver": {"server": "local"}},
    "dns": {"servers": [{"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15",
                         "inet6_range": "fc00::/18"},
                        {"type": "local", "tag": "local"}],
            "rules": [{"domain_suffix": ["direct.veln"], "server": "local"},
                      {"query_type": ["A", "AAAA"], "server": "fake", "rewrite_ttl": 1}],
            "final": "local", "strategy": "ipv4_only", "independent_cache": true},
    "experimental": {"cache_file": {"enabled": true, "path": ")" +
                               dir.Path("cache.db") + R"(", "store_fakeip": true}}})";
  Context context = NewContext();
  // The local DNS server type queries the test's knot instance instead of the system's
  // configuration.
  context.local_dns.servers = (*knot)->Addr();

  // One query over the hijacked connection; the addresses of the answer.
  auto ask = [](Client& c, const std::string& name, std::uint16_t type) {
    // Over TCP each DNS message is preceded by a two-byte big-endian length; a reply length of
    // bytes 0x01 0x2c means 300 bytes follow.
    const std::string query = *platform::dns::BuildQuery(name + ".", type, 1, 99);
    c.Send(dns::Frame(query));
    const std::string length = c.Read(2);
    // Fewer than two bytes means timeout or end of stream, reported as an empty address list.
    if (length.size() != 2) return std::vector<net::ip::address>{};
    const std::string reply =
        c.Read((static_cast<std::size_t>(static_cast<unsigned char>(length[0])) << 8) |
               static_cast<unsigned char>(length[1]));
    auto ips = dns::AnswerAddresses(reply);
    return ips ? *ips : std::vector<net::ip::address>{};
  };
  const auto fake = net::ip::make_address("198.18.0.2");
  {
    Result<std::unique_ptr<Instance>> engine = StartDocument(document, context);
    ASSERT_TRUE(engine) << engine.error().message();
    const std::uint16_t proxy = (*engine)->MixedEndpoint()->port();
    Client dns_client(proxy);
    // The route rule hijacks any destination on port 53, so the given address is never dialled.
    ASSERT_EQ(dns_client.Socks5Connect(53, "192.0.2.53"), kSocks5Ok);
    // localhost is not under direct.veln, so the query_type rule answers from the fake server; the
    // AAAA answer is expected empty with the ipv4_only strategy.
    EXPECT_EQ(ask(dns_client, "localhost", dns::kTypeA), std::vector{fake});
    EXPECT_TRUE(ask(dns_client, "localhost", dns::kTypeAAAA).empty());
    // site.direct.veln matches the first DNS rule, so the real answer comes from knot through
    // local.
    EXPECT_EQ(ask(dns_client, "site.direct.veln", dns::kTypeA),
              std::vector{net::ip::make_address("127.0.0.1")});

    // direct looks names up through `local` (the system's resolver does not know this one).
    Client by_name(proxy);
    const std::string name = "site.direct.veln";
    // Address type 3 is a domain name: one length byte, the name, then the port high byte first.
    by_name.Send("\x05\x01\x00"s + "\x05\x01\x00\x03"s + static_cast<char>(name.size()) + name +
                 static_cast<char>(origin.port() >> 8) + static_cast<char>(origin.port() & 0xff));
    ASSERT_EQ(by_name.Read(12), kSocks5Ok);
    EXPECT_EQ(by_name.ReadAll(), "from localhost");

    Client c(proxy);
    // The fake address maps back to localhost, so the direct outbound reaches the origin listening
    // on 127.0.0.1.
    ASSERT_EQ(c.Socks5Connect(origin.port(), "198.18.0.2"), kSocks5Ok);
    EXPECT_EQ(c.ReadAll(), "from localhost");
    Client unmapped(proxy);
    EXPECT_NE(unmapped.Socks5Connect(origin.port(), "198.18.0.9"), kSocks5Ok);

    auto* select = dynamic_cast<group::Selector*>((*engine)->FindOutbound("select"));
    ASSERT_NE(select, nullptr);
    // The selector's choice and the fake mapping are stored in the cache file that Close leaves
    // behind for the next instance.
    ASSERT_TRUE(select->Select("direct-2"));
    (*engine)->Close();
  }
  Result<std::unique_ptr<Instance>> engine = StartDocument(document, context);
  ASSERT_TRUE(engine) << engine.error().message();
  Client c((*engine)->MixedEndpoint()->port());
  ASSERT_EQ(c.Socks5Connect(origin.port(), "198.18.0.2"), kSocks5Ok);
  EXPECT_EQ(c.ReadAll(), "from localhost");
  EXPECT_EQ(dynamic_cast<group::Selector*>((*engine)->FindOutbound("select"))->Now(), "direct-2");
}

}  // namespace
}  // namespace engine
