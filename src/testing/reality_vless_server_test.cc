/*
 * Exercises RealityVlessServer from the outside along its paths. SetUp starts a node with one
 * short id and one user that forwards to an echoing target, while a second echoing server stands
 * for a VLESS destination. Each test drives real sockets: raw bytes for hellos that must be
 * forwarded, the project's TLS 1.3 client and VLESS stream for a sealed hello, and a blocking
 * socket held open across Stop. The assertions pair the echoed bytes with the node's counters, so
 * a connection sent down the wrong path shows even when its data still round-trips.
 */
#include "testing/reality_vless_server.h"

#include <ctime>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/loopback_server.h"
#include "engine/core/testing/streams.h"
#include "engine/outbound/vless/request.h"
#include "engine/outbound/vless/vless_stream.h"
#include "engine/tls/reality/reality.h"
#include "engine/tls/tls13/client.h"
#include "engine/tls/tls13/testing/test_hello.h"

namespace testing_support {
namespace {

namespace net = boost::asio;
namespace reality = engine::tls::reality;
namespace tls13 = engine::tls13;
namespace vless = engine::outbound;
using tcp = net::ip::tcp;
using engine::testing::LoopbackServer;

// The user id is registered in SetUp and reused for the client's request; the short id is hex, the
// text form SetUp passes and DecodeShortId reads.
constexpr char kUser[] = "3c1f5e7a-0b2d-4c6e-8f1a-2b3c4d5e6f70";
constexpr char kShortId[] = "0123abcd";

// Sends `bytes`, half-closes and reads to the end of the stream, with blocking sockets.
std::string SendAndReadAll(std::uint16_t port, const std::string& bytes) {
  net::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  timeval tv{20, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  net::write(s, net::buffer(bytes));
  // The half-close lets an EchoAfterEof target send its echo; without it both ends would wait for
  // each other.
  s.shutdown(tcp::socket::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  // The read error is dropped, so the result is whatever arrived before the stream ended or
  // failed, and a shortfall shows as a mismatch in the test.
  net::read(s, net::dynamic_buffer(out), ec);
  return out;
}

tls13::testing::TestHelloOptions HelloFor(std::string server_name) {
  tls13::testing::TestHelloOptions options;
  options.server_name = std::move(server_name);
  return options;
}

// Wraps a handshake message in one TLS handshake record with legacy version 3.1 and a big-endian
// length; a 300-byte message gets the length bytes 0x01 0x2c.
std::string Record(const std::vector<std::uint8_t>& message) {
  std::string r = {0x16, 0x03, 0x01, static_cast<char>(message.size() >> 8),
                   static_cast<char>(message.size() & 0xff)};
  return r + std::string(message.begin(), message.end());
}

class RealityVlessServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both echoing servers are members built before SetUp runs, so target_.port() is already bound
    // when the node is told where to forward.
    auto server = RealityVlessServer::Start(
        {.short_ids = {kShortId}, .user_ids = {kUser}, .target_port = target_.port()});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // The target only echoes, so what reaches it comes back byte for byte.
  LoopbackServer target_{LoopbackServer::EchoAfterEof};
  // Stands for the VLESS destination; it echoes once the upload's end arrives, so the client reads
  // back exactly what it sent.
  LoopbackServer origin_{LoopbackServer::EchoAfterEof};
  std::unique_ptr<RealityVlessServer> server_;
};

// Whatever does not open goes to the target unchanged, the bytes read to decide included.
TEST_F(RealityVlessServerTest, ForwardsWhatDoesNotOpenByteForByte) {
  // Both are real ClientHellos: the first names a server the node does not list, the second names
  // localhost but carries a session id not sealed with the node's key.
  auto unlisted = tls13::testing::BuildTestHello(HelloFor("elsewhere.test"));
  auto unsealed = tls13::testing::BuildTestHello(HelloFor("localhost"));
  ASSERT_TRUE(unlisted && unsealed);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not TLS", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"a name the node does not list", Record(unlisted->message) + "after the hello"},
      {"a session id that does not open", Record(unsealed->message) + std::string(70000, 'x')},
  };
  int forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SendAndReadAll(server_->port(), c.bytes), c.bytes);
    // The forwarded counter must rise by exactly one per case.
    EXPECT_EQ(server_->forwarded(), ++forwarded);
  }
  EXPECT_EQ(server_->authenticated(), 0);
  EXPECT_EQ(server_->vless_requests(), 0);
}

// A hello sealed with the node's public key and short id gets the node's own certificate, which
// proves the shared key, and then VLESS to a loopback destination.
TEST_F(RealityVlessServerTest, ServesVlessWhenTheHelloOpens) {
  net::io_context io;
  auto work = [&]() -> net::awaitable<engine::Result<std::string>> {
    auto hello = tls13::testing::BuildTestHello(HelloFor("localhost"));
    if (!hello) co_return hello.error();
    auto key = reality::DecodePublicKey(server_->public_key());
    if (!key) co_return key.error();
    auto short_id = reality::DecodeShortId(kShortId);
    if (!short_id) co_return short_id.error();
    // Seals the session id as a client of this node would: with the node's public key, the short
    // id, the client version constant and the current Unix time.
    auto auth_key = reality::SealSessionId(*hello, *key, *short_id, reality::kClientVersion,
                                           static_cast<std::uint32_t>(std::time(nullptr)));
    if (!auth_key) co_return auth_key.error();
    auto tcp_stream = co_await engine::testing::ConnectTcp(server_->port());
    if (!tcp_stream) co_return tcp_stream.error();
    tls13::HandshakeParams params;
    params.hello = std::move(*hello);
    const reality::AuthKey k = *auth_key;
    // Accepts only a leaf that IsGenuineCertificate ties to this auth key, so the test fails if
    // the node answers with any other certificate.
    params.verify_chain =
        [k](std::span<const std::vector<std::uint8_t>> chain) -> base::Result<void> {
      if (chain.empty() || !reality::IsGenuineCertificate(chain[0], k)) {
        return base::Error::Msg("not the node's certificate");
      }
      return {};
    };
    params.accept_unoffered_ed25519 = true;
    auto tls = co_await tls13::Handshake(std::move(*tcp_stream), std::move(params));
    if (!tls) co_return tls.error();
    auto user = vless::ParseVlessUserId(kUser);
    if (!user) co_return user.error();
    // No flow is requested, and the destination is the loopback origin, which the node's
    // loopback-only rule lets it dial.
    auto request = vless::EncodeVlessRequest(
        *user, vless::VlessFlow::kNone, vless::kVlessCommandTcp,
        engine::Destination::Address(net::ip::make_address("127.0.0.1"), origin_.port()));
    if (!request) co_return request.error();
    vless::VlessStream stream(
        std::move(*tls),
        {*user, vless::VlessFlow::kNone, *request, vless::kVlessCoalesceWait, {}, {}}, nullptr);
    // 1 << 20 is 1048576 bytes, which spans many TLS records in each direction; the expected value
    // below is rebuilt with the same arguments.
    const std::string upload = engine::testing::Pattern(1 << 20, 3);
    auto sent = co_await engine::testing::WriteAllThenShutdown(stream, upload);
    if (!sent) co_return sent.error();
    co_return co_await engine::testing::ReadAll(stream);
  };
  std::optional<engine::Result<std::string>> got = engine::testing::RunCo(io, work());
  ASSERT_TRUE(got);
  // The node's LastError is printed beside the client's error, so a failure shows both sides'
  // view.
  ASSERT_TRUE(*got) << got->error().message() << "; server: " << server_->LastError();
  EXPECT_EQ(**got, engine::testing::Pattern(1 << 20, 3));
  // One sealed connection: counted as authenticated with one VLESS request, and nothing forwarded.
  EXPECT_EQ(server_->authenticated(), 1);
  EXPECT_EQ(server_->vless_requests(), 1);
  EXPECT_EQ(server_->forwarded(), 0);
}

// Stop with a connection still waiting for the rest of its hello: the connection is closed (the
// client reads its end) and the listener is gone when Stop returns.
TEST_F(RealityVlessServerTest, StopClosesConnectionsInFlight) {
  net::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), server_->port()));
  timeval tv{20, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // A record header in the form Record builds, announcing a 0x0200-byte body of which only one
  // byte is sent, so the node is still reading the hello when Stop is called.
  net::write(s, net::buffer(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  const std::uint16_t port = server_->port();
  // Stop runs while that connection is suspended mid-read; the read below must then end at once
  // with EOF or a reset rather than hang.
  server_->Stop();
  char byte = 0;
  boost::system::error_code ec;
  const std::size_t n = s.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  tcp::socket again(io);
  // A failed connect to the old port shows the listener was closed by the time Stop returned.
  again.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec) << "still listening";
  server_->Stop();  // idempotent
}

}  // namespace
}  // namespace testing_support
