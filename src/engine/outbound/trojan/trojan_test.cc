/*
 * Runs TrojanOutbound against an external trojan server over TLS issued by a test CA, and against
 * plain loopback peers that read the raw request bytes. The fixture starts that server with a
 * fallback HTTP server for rejected passwords, and its tests are skipped when the server is
 * absent. Exchange and DialAndExchange drive one stream: write, optionally half-close, then read
 * to end of stream. The fixture tests cover a large download, a UDP flow, half-close,
 * wrong-password fallback and a refused dial; the plain tests cover the byte layout without TLS, a
 * detour and Create's errors.
 */
#include "engine/outbound/trojan/trojan.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/echo_packets.h"
#include "engine/core/testing/loopback_server.h"
#include "engine/core/testing/streams.h"
#include "engine/core/testing/udp_echo_server.h"
#include "engine/outbound/trojan/request.h"
#include "testing/test_ca.h"
#include "testing/trojan_server.h"

namespace engine::outbound {
namespace {

using engine::testing::Pattern;
using engine::testing::RunCo;
using engine::testing::Sha256;

using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing_support::TestCa;
using testing_support::TrojanServer;

template <typename T>
T Must(base::Result<T> r) {
  // Turns an error into an exception carrying its message, so setup steps fail loudly in one line.
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// Writes `upload`, half-closes when asked, and reads everything the other side sends until its
// end of stream.
net::awaitable<Result<std::string>> Exchange(Stream& s, std::string upload, bool half_close) {
  Result<std::size_t> w = co_await s.Write(net::buffer(upload));
  if (!w) co_return w.error();
  if (half_close) {
    Result<void> shut = co_await s.ShutdownWrite();
    if (!shut) co_return shut.error();
  }
  std::string all;
  std::vector<char> buf(32 * 1024);
  // Ends only on a zero-byte read (end of stream) or an error, which is wrapped with the count
  // read so far.
  for (;;) {
    Result<std::size_t> n = co_await s.ReadSome(net::buffer(buf));
    if (!n) co_return n.error().Wrap("after " + std::to_string(all.size()) + " bytes");
    if (*n == 0) co_return all;
    all.append(buf.data(), *n);
  }
}

net::awaitable<Result<std::string>> DialAndExchange(Outbound& out, Destination dest,
                                                    std::string upload, bool half_close) {
  Result<std::unique_ptr<Stream>> s = co_await out.Dial(dest);
  if (!s) co_return s.error();
  co_return co_await Exchange(**s, std::move(upload), half_close);
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: origin\r\n\r\n";

class TrojanOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests need the external server binary; without it they are skipped, not failed.
    if (!TrojanServer::Available()) GTEST_SKIP() << "no " << testing_support::kTrojanServerPath;
    ca_ = Must(TestCa::Create());
    // Receives the connections the server does not accept, such as ones with a wrong password.
    fallback_.emplace(testing::LoopbackServer::ServeBody("the fallback answered"));
    testing_support::TrojanServerOptions options;
    options.cert = Must(ca_->Issue());
    options.passwords = {"correct horse"};
    options.fallback_port = fallback_->port();
    server_ = Must(TrojanServer::Start(options));
  }

  option::TrojanOutbound Options(std::string password) const {
    option::TrojanOutbound o;
    o.server = "127.0.0.1";
    o.server_port = server_->port();
    o.password = std::move(password);
    o.tls.enabled = true;
    o.tls.server_name = "localhost";
    o.tls.alpn = {"h2", "http/1.1"};
    o.tls.certificate = {ca_->cert_pem()};
    // An empty fingerprint selects chrome's hello, as Create's contract states.
    o.tls.utls = {.enabled = true, .fingerprint = ""};
    return o;
  }

  std::unique_ptr<TrojanOutbound> Outbound(const option::TrojanOutbound& o) {
    return Must(TrojanOutbound::Create("node-1", o, log::Scope()));
  }

  net::io_context io_;
  std::optional<TestCa> ca_;
  std::optional<testing::LoopbackServer> fallback_;
  std::unique_ptr<TrojanServer> server_;
};

TEST_F(TrojanOutboundTest, DownloadThroughTheServer) {
  // 4 << 20 is 4194304 bytes, so the reply spans many TLS records and reads.
  const std::string body = Pattern(4 << 20, 1);
  testing::LoopbackServer origin(testing::LoopbackServer::ServeBody(body));
  auto out = Outbound(Options("correct horse"));
  // The same origin, reached through a name and through a literal address.
  for (const Destination& dest :
       {Destination::Name("localhost", origin.port()),
        Destination::Address(net::ip::make_address("127.0.0.1"), origin.port())}) {
    SCOPED_TRACE(dest.ToString());
    std::optional<Result<std::string>> got = RunCo(io_, DialAndExchange(*out, dest, kGet, false));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message() << "\n" << server_->Log();
    // The body starts after the blank line; head_end + 4 skips the CRLF CRLF.
    const std::size_t head_end = (**got).find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // rfind at position 0 tests that the reply starts with the status line.
    EXPECT_EQ((**got).rfind("HTTP/1.1 200", 0), 0u);
    const std::string received = (**got).substr(head_end + 4);
    EXPECT_EQ(received.size(), body.size());
    EXPECT_EQ(Sha256(received), Sha256(body));
  }
}

// UDP through the server: datagrams to two destinations on one flow, each answer naming its
// source, sizes from empty to 8 KiB.
TEST_F(TrojanOutboundTest, UdpThroughTheServer) {
  testing::UdpEchoServer first, second;
  const Destination to_first =
      Destination::Address(net::ip::make_address("127.0.0.1"), first.port());
  const Destination to_second =
      Destination::Address(net::ip::make_address("127.0.0.1"), second.port());
  auto out = Outbound(Options("correct horse"));
  ASSERT_TRUE(out->SupportsUdp());
  // Built outside the coroutine: g++ 12 miscompiles braced lists inside them.
  const std::vector<std::pair<Destination, std::string>> sends = {
      {to_first, "first"}, {to_second, Pattern(8192, 3)}, {to_first, ""}, {to_second, "x"}};
  auto done = RunCo(
      io_,
      [&]() -> net::awaitable<Result<void>> {
        Result<std::unique_ptr<PacketConn>> flow = co_await out->ListenPacket(to_first);
        if (!flow) co_return flow.error();
        co_return co_await testing::ExpectEchoes(**flow, sends);
      }(),
      20s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error().message() << "\n" << server_->Log();
}

// Our half-close reaches the target as its end of stream, after every byte we sent. (The system's
// server then ends the whole connection rather than relaying the target's answer, so the reply
// is not checked; the read side must still end cleanly, without an error.)
TEST_F(TrojanOutboundTest, HalfCloseReachesTheTarget) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> received;  // guarded by mu: what the target read before its EOF
  // Records what arrived only if the read ended at EOF, which shows the half-close reached the
  // target after all the data.
  testing::LoopbackServer origin([&](tcp::socket& s) {
    std::string all;
    boost::system::error_code ec;
    net::read(s, net::dynamic_buffer(all), ec);
    if (ec != net::error::eof) return;
    {
      std::lock_guard lock(mu);
      received = all;
    }
    cv.notify_all();
    net::write(s, net::buffer(std::string_view("bye")), ec);
  });
  auto out = Outbound(Options("correct horse"));
  // 300000 bytes is more than the 16384 that ride with the request, so the split first write is
  // exercised too.
  const std::string upload = Pattern(300000, 1);
  std::optional<Result<std::string>> got = RunCo(
      io_, DialAndExchange(*out, Destination::Name("localhost", origin.port()), upload, true));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message() << "\n" << server_->Log();
  std::unique_lock lock(mu);
  // The origin's handler may finish after the client returns, so the test waits up to 5 s for its
  // record.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return received.has_value(); }));
  EXPECT_EQ(received->size(), upload.size());
  EXPECT_EQ(Sha256(*received), Sha256(upload));
}

TEST_F(TrojanOutboundTest, WrongPasswordReachesTheFallback) {
  testing::LoopbackServer origin(testing::LoopbackServer::ServeBody("the origin answered"));
  // A password the server does not know; the stream still succeeds.
  auto out = Outbound(Options("wrong horse"));
  std::optional<Result<std::string>> got =
      RunCo(io_, DialAndExchange(*out, Destination::Name("localhost", origin.port()), kGet, false));
  ASSERT_TRUE(got);
  // The fallback's answer arrives as if the target had sent it.
  ASSERT_TRUE(*got) << got->error().message() << "\n" << server_->Log();
  EXPECT_NE((**got).find("the fallback answered"), std::string::npos) << **got;
  // And the server is still serving the right password.
  auto good = Outbound(Options("correct horse"));
  got = RunCo(io_,
              DialAndExchange(*good, Destination::Name("localhost", origin.port()), kGet, false));
  ASSERT_TRUE(got && *got);
  EXPECT_NE((**got).find("the origin answered"), std::string::npos);
}

TEST_F(TrojanOutboundTest, DeadNodeIsRefused) {
  option::TrojanOutbound o = Options("correct horse");
  {
    // Binding port 0 gets a free port; the acceptor closes at the end of the block, leaving a port
    // nothing listens on, so the dial is refused.
    tcp::acceptor a(io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    o.server_port = a.local_endpoint().port();
  }
  auto out = Outbound(o);
  std::optional<Result<std::string>> got =
      RunCo(io_, DialAndExchange(*out, Destination::Name("localhost", 80), kGet, false));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(ErrConnectionRefused)) << got->error().message();
}

// The rest needs no real server: a plain TCP peer that reads the request.
TEST(TrojanOutboundPlainTest, PlainTcpWhenTlsIsOff) {
  const std::string key = TrojanKey("pw");
  std::string seen;
  testing::LoopbackServer peer([&](tcp::socket& s) {
    // Exact request size for the 6-byte name "a.test": key 56, CRLF 2, command 1, ATYP 1, length
    // 1, name 6, port 2, CRLF 2, plus 4 bytes of "ping", 75 in all.
    std::string buf(56 + 2 + 1 + 1 + 1 + 6 + 2 + 2 + 4, '\0');
    boost::system::error_code ec;
    net::read(s, net::buffer(buf), ec);
    seen = buf;
    net::write(s, net::buffer(std::string_view("pong")), ec);
  });
  option::TrojanOutbound o;
  o.server = "127.0.0.1";
  o.server_port = peer.port();
  o.password = "pw";
  // No tls block is set, so the connection is plain TCP and the peer sees the request as written.
  auto out = Must(TrojanOutbound::Create("t", o, log::Scope()));
  net::io_context io;
  std::optional<Result<std::string>> got =
      RunCo(io, DialAndExchange(*out, Destination::Name("a.test", 443), "ping", true));
  ASSERT_TRUE(got && *got) << (got ? got->error().message() : "");
  EXPECT_EQ((**got), "pong");
  // After the key and CRLF: 0x01 CONNECT, 0x03 for a domain name, 0x06 its length, then 0x01 0xbb
  // (port 443), CRLF and the payload.
  EXPECT_EQ(seen, key +
                      "\r\n\x01\x03\x06"
                      "a.test\x01\xbb\r\nping");
}

// A detour replaces the TCP dial: the detour is asked for the node's address.
TEST(TrojanOutboundPlainTest, Detour) {
  // A detour outbound that records each destination asked of it and always dials the loopback
  // peer.
  struct Detour final : Outbound {
    net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override {
      asked.push_back(dest);
      co_return co_await direct.Dial(
          Destination::Address(net::ip::make_address("127.0.0.1"), port));
    }
    std::string_view tag() const override { return "hop"; }
    std::string_view type() const override { return "test"; }
    DirectOutbound direct{"d"};
    std::uint16_t port = 0;
    std::vector<Destination> asked;
  } detour;
  testing::LoopbackServer peer([](tcp::socket& s) {
    std::string request;
    boost::system::error_code ec;
    // Reads to end of stream, which the client's half-close provides.
    net::read(s, net::dynamic_buffer(request), ec);
    net::write(s, net::buffer(std::string_view("via detour")), ec);
  });
  detour.port = peer.port();
  option::TrojanOutbound o;
  o.server = "node.test";
  o.server_port = 443;
  o.detour = "hop";
  o.password = "pw";
  auto out = Must(TrojanOutbound::Create("t", o, log::Scope()));
  EXPECT_EQ(out->Dependencies(), std::vector<std::string>{"hop"});
  // Start resolves the detour tag through the callback; a null result fails with the tag in the
  // message.
  Result<void> missing = out->Start([](std::string_view) -> Outbound* { return nullptr; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "detour outbound not found: hop");
  ASSERT_TRUE(out->Start(
      [&](std::string_view tag) -> Outbound* { return tag == "hop" ? &detour : nullptr; }));
  net::io_context io;
  std::optional<Result<std::string>> got =
      RunCo(io, DialAndExchange(*out, Destination::Name("a.test", 80), "x", true));
  ASSERT_TRUE(got && *got) << (got ? got->error().message() : "");
  EXPECT_EQ((**got), "via detour");
  // The detour was asked for the node's own address, not the final target a.test.
  EXPECT_EQ(detour.asked, std::vector<Destination>{Destination::Name("node.test", 443)});
}

TEST(TrojanOutboundPlainTest, CreateErrors) {
  option::TrojanOutbound o;
  o.server = "node.test";
  o.server_port = 443;
  o.password = "pw";
  o.tls.enabled = true;
  // REALITY is refused by the chain policy Create sets (allow_reality = false).
  o.tls.reality.enabled = true;
  o.tls.utls.enabled = true;
  Result<std::unique_ptr<TrojanOutbound>> r = TrojanOutbound::Create("t", o, log::Scope());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reality is not supported by trojan");

  o.tls.reality.enabled = false;
  // A PEM frame around a body too short to be a certificate.
  o.tls.certificate = {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
  r = TrojanOutbound::Create("t", o, log::Scope());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("parse certificate: ", 0), 0u) << r.error().message();

  // With TLS off the block's other keys are ignored.
  o.tls.enabled = false;
  // With TLS disabled, both the REALITY flag and the bad certificate are ignored.
  o.tls.reality.enabled = true;
  EXPECT_TRUE(TrojanOutbound::Create("t", o, log::Scope()));
}

}  // namespace
}  // namespace engine::outbound
