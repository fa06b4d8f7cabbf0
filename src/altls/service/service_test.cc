/*
 * Runs the service end to end: the start, stop and port lifecycle with its error messages, then a
 * real DNS zone with a pinned origin. The pinned origin is reached both as plain HTTP through the
 * bridge and as TLS through the front, and the callbacks record each verification and refusal.
 */
#include "altls/service/service.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "altls/dial/origin.h"
#include "base/hostport.h"
#include "platform/socks5/socks5.h"
#include "testing/https_server.h"
#include "testing/knot_server.h"
#include "testing/spki_digest.h"
#include "testing/test_ca.h"
#include <sys/socket.h>

namespace altls {
namespace {

using testing_support::KnotServer;

// True when a TCP connection to the port succeeds within two seconds.
bool Accepts(std::uint16_t port, const std::string& host = "127.0.0.1") {
  return static_cast<bool>(platform::socks5::DialTCP(
      base::JoinHostPort(host, port), std::chrono::steady_clock::now() + std::chrono::seconds(2)));
}

TEST(Service, StartsAndStopsItsTwoListeners) {
  Service s;
  EXPECT_EQ(s.Ports(), std::make_pair(std::uint16_t{0}, std::uint16_t{0}));
  base::Result<> r = s.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "altls: no resolver address — the veln internet cannot verify anything");
  EXPECT_EQ(s.Ports(), std::make_pair(std::uint16_t{0}, std::uint16_t{0}));

  // Start only needs a non-empty resolver address; the shown Start contacts nothing while binding.
  s.ResolverAddr = "127.0.0.1:9";
  ASSERT_TRUE(s.Start());
  const auto ports = s.Ports();
  EXPECT_NE(ports.first, 0);
  EXPECT_NE(ports.second, 0);
  EXPECT_NE(ports.first, ports.second);
  // Already running, so this Start returns success without binding again.
  ASSERT_TRUE(s.Start());  // already running: same ports
  EXPECT_EQ(s.Ports(), ports);
  EXPECT_TRUE(Accepts(ports.first));
  EXPECT_TRUE(Accepts(ports.second));
  s.Stop();
  s.Stop();
  EXPECT_EQ(s.Ports(), std::make_pair(std::uint16_t{0}, std::uint16_t{0}));
  EXPECT_FALSE(Accepts(ports.first));
  EXPECT_FALSE(Accepts(ports.second));

  // Again, on IPv6 loopback when the machine has it.
  s.Listen = "::1";
  // A throwaway bind checks that the machine has IPv6 loopback before the service relies on it.
  if (Listener::Listen("::1", 0)) {
    ASSERT_TRUE(s.Start());
    EXPECT_TRUE(Accepts(s.Ports().first, "::1"));
    s.Stop();
  }
  // The host fails at the first bind, so the error carries the http-bridge prefix.
  s.Listen = "not an address";
  r = s.Start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("altls: bind the http bridge: "))
      << r.error().message();
}

// The resolver is the real DNS server; the origin's address is overridden to its test port.
TEST(Service, ServesPinnedNamesThroughBothListeners) {
  if (!KnotServer::Available()) GTEST_SKIP() << "knotd is not installed";
  auto ca = testing_support::TestCa::Create();
  ASSERT_TRUE(ca);
  // The certificate names a different host, so the name in it plays no part in passing; the origin
  // is accepted only through its published pin.
  auto leaf = ca->Issue({.dns_names = {"elsewhere.example"}});
  ASSERT_TRUE(leaf);
  auto pin = testing_support::SpkiSha256Hex(leaf->cert_pem);
  ASSERT_TRUE(pin);
  auto origin = testing_support::HttpsServer::Start(*leaf, [](const testing_support::Incoming& in) {
    return testing_support::Reply{
        200, {{"Strict-Transport-Security", "max-age=9"}}, "pinned origin " + in.Header("Host")};
  });
  ASSERT_TRUE(origin);
  // "shop" publishes the origin's real key digest, while "fake" publishes 64 'c' characters, a
  // digest that matches no key here.
  const std::string zone =
      "$ORIGIN veln.\n$TTL 300\n"
      "@ IN SOA ns.veln. admin.veln. 1 3600 600 86400 60\n"
      "@ IN NS ns.veln.\n"
      "ns IN A 127.0.0.1\n"
      "shop IN A 127.0.0.1\n"
      "_443._tcp.shop IN TLSA 3 1 1 " +
      *pin +
      "\n"
      "fake IN A 127.0.0.1\n"
      "_443._tcp.fake IN TLSA 3 1 1 " +
      std::string(64, 'c') + "\n";
  auto dns = KnotServer::Start({{"veln", zone}});
  ASSERT_TRUE(dns) << dns.error().message();

  Service s;
  s.ResolverAddr = (*dns)->Addr();
  const std::string origin_addr = "127.0.0.1:" + std::to_string((*origin)->port());
  // Every name resolves to the test origin, so only the pin decides whether "fake" is refused.
  s.OriginAddr = [origin_addr](const Context&, std::string_view) -> base::Result<std::string> {
    return origin_addr;
  };
  // The callbacks may run on several serving threads at once, so lines is guarded.
  std::mutex mu;
  std::vector<std::string> lines;
  s.OnError = [&](const std::string& host, const base::Error& err) {
    std::lock_guard lock(mu);
    lines.push_back(host + " refused: " + err.message());
  };
  s.OnVerified = [&](const std::string& host, const PinSet& pins) {
    std::lock_guard lock(mu);
    lines.push_back(host + " verified " + pins.String());
  };
  ASSERT_TRUE(s.Start());
  const auto [http_port, tls_port] = s.Ports();

  // Plain HTTP through the bridge.
  auto conn = platform::socks5::DialTCP("127.0.0.1:" + std::to_string(http_port),
                                        std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  // "Connection: close" makes the origin end the stream, so the read loop ends at EOF.
  const std::string req = "GET / HTTP/1.1\r\nHost: shop.veln\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(conn->get(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    const ssize_t n = ::recv(conn->get(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("pinned origin shop.veln"), std::string::npos);
  // The bridge's plain-HTTP answer must not pass on the origin's Strict-Transport-Security header.
  EXPECT_EQ(answer.find("Strict-Transport-Security"), std::string::npos);

  // TLS through the front: the origin's own key reaches the client; a wrong pin refuses.
  const std::string front = "127.0.0.1:" + std::to_string(tls_port);
  // Ignores the address asked for and always connects to the front, so "x:443" below is a
  // placeholder.
  const Dialer to_front = [front](const Context& ctx, std::string_view net, std::string_view) {
    return SystemDialer()(ctx, net, front);
  };
  PinSet origin_key;
  origin_key.Digests = {*pin};
  const Context ctx = Context{}.WithTimeout(std::chrono::seconds(10));
  // The front has no CA here, so the client sees the origin's own key and the origin's pin is
  // accepted.
  EXPECT_TRUE(DialOrigin(ctx, to_front, "x:443", "shop.veln", origin_key));
  EXPECT_FALSE(DialOrigin(ctx, to_front, "x:443", "fake.veln", origin_key));
  // Stop waits for the handlers, so the callbacks are finished before lines is read.
  s.Stop();

  std::lock_guard lock(mu);
  // Two verifications: one through the bridge and one through the front.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "shop.veln verified " + *pin), 2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("fake.veln refused: " +
                                                 std::string(ErrKeyMismatch.text));
                          }),
            1);
}

}  // namespace
}  // namespace altls
