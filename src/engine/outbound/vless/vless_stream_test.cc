/*
 * Loopback tests of VlessStream. A fixture runs the VLESS test server on one io_context and relays
 * it to an origin that echoes once the upload ends. Each test dials the server, writes a payload,
 * half-closes, and compares what comes back by size and SHA-256. The direct test instead wires a
 * PassThrough transport into both client and server, with an inner origin that answers a
 * ServerHello, so vision can switch both directions to raw writes. Every server coroutine serves
 * one connection, so a second dial needs a newly spawned Accept and io_.restart().
 */
#include "engine/outbound/vless/vless_stream.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/core/tcp_stream.h"
#include "engine/core/testing/loopback_server.h"
#include "engine/core/testing/streams.h"
#include "engine/outbound/vless/testing/server_session.h"

namespace engine::outbound {
namespace {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Hashes with the one-shot EVP_Digest. len receives the digest size, 32 for SHA-256, so the result
// is the raw digest bytes, which lets megabyte payloads be compared without printing them.
std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

net::awaitable<Result<std::unique_ptr<Stream>>> ConnectTcp(std::uint16_t port) {
  tcp::socket s(co_await net::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                       kAwaitResult);
  if (ec) co_return SocketError(ec, "connect");
  co_return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(s)));
}

// Writes `upload`, half-closes, and reads until the end of stream.
net::awaitable<Result<std::string>> Exchange(Stream& s, std::string upload) {
  // The whole upload goes out in one Write call. The half-close that follows lets an origin that
  // echoes after EOF see the end of the upload and start replying.
  Result<std::size_t> w = co_await s.Write(net::buffer(upload));
  if (!w) co_return w.error();
  Result<void> shut = co_await s.ShutdownWrite();
  if (!shut) co_return shut.error();
  std::string all;
  std::vector<char> buf(32 * 1024);
  // Reads 32 KiB at a time until a zero-byte read. The 100000-read cap stops a stream that never
  // ends, and a read error is wrapped with how many bytes had arrived, e.g. "after 65536 bytes".
  for (int i = 0; i < 100000; ++i) {
    Result<std::size_t> n = co_await s.ReadSome(net::buffer(buf));
    if (!n) co_return n.error().Wrap("after " + std::to_string(all.size()) + " bytes");
    if (*n == 0) co_return all;
    all.append(buf.data(), *n);
  }
  co_return Error::Msg("too many reads");
}

// A VLESS server on 127.0.0.1 in the test's io_context, relaying to an echo-after-EOF origin.
class VlessStreamTest : public ::testing::Test {
 protected:
  // io_ is declared first, so it exists before acceptor_ binds to it. Port 0 lets the system pick
  // a free port, which is read back later through local_endpoint().
  VlessStreamTest()
      : origin_(engine::testing::LoopbackServer::EchoAfterEof),
        acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // user_ is the only id the server accepts, and it is set before Accept is spawned.
    user_ = *ParseVlessUserId("b831381d-6324-4d53-ad4f-8cda48b30811");
    net::co_spawn(io_, Accept(), net::detached);
  }

  net::awaitable<void> Accept() {
    // Serves exactly one connection. On an accept error server_result_ stays empty, which the
    // tests' ASSERT_TRUE(server_result_) then reports.
    auto [ec, socket] = co_await acceptor_.async_accept(kAwaitResult);
    if (ec) co_return;
    TcpStream client(std::move(socket));
    vless_testing::VlessServerOptions options;
    options.users = {user_};
    // The port is copied into the dial callback. Whatever Destination the client asks for, the
    // server relays to this local origin.
    const std::uint16_t origin_port = origin_.port();
    server_result_ = co_await vless_testing::ServeVless(
        client, options, [origin_port](Destination) { return ConnectTcp(origin_port); });
  }

  // Dials the server and runs Exchange over a VlessStream with `flow` and user `id`.
  std::optional<Result<std::string>> Run(VlessFlow flow, const VlessUserId& id,
                                         std::string upload) {
    // out stays empty if the client coroutine has not finished when run_for returns; callers check
    // this with ASSERT_TRUE.
    std::optional<Result<std::string>> out;
    const std::uint16_t port = acceptor_.local_endpoint().port();
    net::co_spawn(
        io_,
        [&, port, upload = std::move(upload)]() -> net::awaitable<void> {
          Result<std::unique_ptr<Stream>> conn = co_await ConnectTcp(port);
          if (!conn) {
            out = conn.error();
            co_return;
          }
          // The request names origin.test:80, but the server's callback ignores the destination,
          // so the name is never resolved.
          auto req =
              EncodeVlessRequest(id, flow, kVlessCommandTcp, Destination::Name("origin.test", 80));
          if (!req) {
            out = req.error();
            co_return;
          }
          // The null last argument gives the stream no direct transport. The encoded request bytes
          // travel in the options, alongside the id and flow.
          VlessStream stream(std::move(*conn),
                             VlessStreamOptions{id, flow, *req, kVlessCoalesceWait, {}, {}},
                             nullptr);
          out = co_await Exchange(stream, upload);
        },
        net::detached);
    // Runs until the context has no work left or 60 seconds pass. Running out of work leaves io_
    // stopped, which is why a later Run needs restart().
    io_.run_for(60s);
    return out;
  }

  net::io_context io_;
  engine::testing::LoopbackServer origin_;
  tcp::acceptor acceptor_;
  VlessUserId user_{};
  std::optional<Result<void>> server_result_;
};

// A few MiB up and back down, without a flow and with vision (its framing phase: the traffic is
// not inner TLS, so padding ends with 01 and the rest flows inside the outer stream).
TEST_F(VlessStreamTest, CarriesMegabytesBothWays) {
  // Both flows share one fixture, so the second pass must re-arm the server, and server_result_ is
  // reset at the end of each pass.
  for (VlessFlow flow : {VlessFlow::kNone, VlessFlow::kVision}) {
    SCOPED_TRACE(flow == VlessFlow::kVision ? "vision" : "none");
    if (flow == VlessFlow::kVision) {
      // A fresh server for the second connection.
      net::co_spawn(io_, Accept(), net::detached);
      // The first pass ran io_ out of work and stopped it; restart() lets the next run_for process
      // the new Accept and client.
      io_.restart();
    }
    // 3 << 20 is 3,145,728 bytes of a pattern with seed 7, which takes many 32 KiB reads in each
    // direction.
    const std::string upload = engine::testing::Pattern(3 << 20, 7);
    auto got = Run(flow, user_, upload);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ((**got).size(), upload.size());
    EXPECT_EQ(Sha256(**got), Sha256(upload));
    ASSERT_TRUE(server_result_);
    EXPECT_TRUE(*server_result_) << server_result_->error().message();
    server_result_.reset();
  }
}

// An unknown user id: the server closes without answering; the error says what may be wrong.
TEST_F(VlessStreamTest, WrongUserIdIsReported) {
  // The parsed id differs from user_, the single entry in options.users, so the server refuses the
  // request.
  auto got = Run(VlessFlow::kNone, *ParseVlessUserId("someone-else"), "hello");
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(ErrVlessNoResponse)) << got->error().message();
  EXPECT_TRUE(got->error().Is(ErrUnexpectedEof));
  EXPECT_NE(got->error().message().find("user id or the flow"), std::string::npos);
  ASSERT_TRUE(server_result_);
  // The server reports the refusal itself, separately from the client's no-response error.
  EXPECT_TRUE(server_result_->error().Is(vless_testing::ErrVlessRequestRefused));
}

// Direct mode end to end. With no outer TLS in this test, writing "raw" to the TCP stream is
// exactly what writing through the outer layer would be, so a transport that passes straight
// through lets both sides switch for real: inner TLS-shaped traffic, an inner TLS 1.3 ServerHello,
// a frame with 02 in each direction, then megabytes raw, and a half-close below the outer layer.
class PassThrough final : public DirectTransport {
 public:
  // Holds a reference, so the wrapped stream must outlive this object.
  explicit PassThrough(Stream& s) : s_(s) {}
  // Raw writes go straight to the same TCP stream the VLESS layer uses. They are counted so the
  // test can prove direct mode took place.
  net::awaitable<Result<std::size_t>> WriteRaw(net::const_buffer buf) override {
    ++raw_writes;
    return s_.Write(buf);
  }
  net::awaitable<Result<void>> ShutdownWriteRaw() override {
    raw_shutdown = true;
    return s_.ShutdownWrite();
  }
  // There is no outer layer to bypass on reads, so switching only records that it was requested.
  void SwitchReadToRaw() override { read_switched = true; }

  int raw_writes = 0;
  bool raw_shutdown = false;
  bool read_switched = false;

 private:
  Stream& s_;
};

// Builds a 5-byte record header plus the body: the type, two fixed version bytes, then the body
// length big-endian. A 1000-byte body gives length bytes 0x03 0xE8 and a 1005-byte record.
std::string Record(std::uint8_t type, const std::string& body) {
  return std::string{static_cast<char>(type), 0x03, 0x03, static_cast<char>(body.size() >> 8),
                     static_cast<char>(body.size() & 0xff)} +
         body;
}

// Legacy version, random, 32-byte session id, TLS_AES_128_GCM_SHA256, supported_versions 1.3.
std::string InnerServerHello() {
  // The body is 2 + 32 + 1 + 32 + 11 = 78 bytes, so the handshake header's three-byte length is 0,
  // 0, 78, and the whole record is 5 + 4 + 78 = 87 bytes.
  std::string body = "\x03\x03" + std::string(32, 'r') + "\x20" + std::string(32, 's') +
                     std::string("\x13\x01\x00\x00\x06\x00\x2b\x00\x02\x03\x04", 11);
  return Record(0x16, std::string{0x02, 0x00, 0x00, static_cast<char>(body.size())} + body);
}

// The inner server: reads the ClientHello record, answers the ServerHello, then echoes
// everything until the end of stream.
net::awaitable<void> InnerTlsOrigin(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(kAwaitResult);
  if (ec) co_return;
  TcpStream s(std::move(socket));
  std::string in;
  char buf[32 * 1024];
  bool answered = false;
  for (int i = 0; i < 100000; ++i) {
    Result<std::size_t> n = co_await s.ReadSome(net::buffer(buf));
    if (!n || *n == 0) break;
    in.append(buf, *n);
    if (!answered) {
      // Waits for the full first record, taking its length from header bytes 3 and 4. The test's
      // 6-byte body makes an 11-byte record, which is dropped before answering.
      if (in.size() < 5) continue;
      const std::size_t len =
          std::size_t{static_cast<std::uint8_t>(in[3])} << 8 | static_cast<std::uint8_t>(in[4]);
      if (in.size() < 5 + len) continue;
      // Only that first record is dropped. Bytes after it in the same read stay in `in` and are
      // echoed below, after the ServerHello.
      in.erase(0, 5 + len);
      answered = true;
      const std::string hello = InnerServerHello();
      if (!co_await s.Write(net::buffer(hello))) co_return;
    }
    if (!in.empty() && !co_await s.Write(net::buffer(in))) co_return;
    in.clear();
  }
  (void)co_await s.ShutdownWrite();
}

// The client and server each get their own PassThrough. The server's lives in the server
// coroutine's frame while ServeVless runs and is reached through options.direct.
TEST(VlessStreamDirectTest, BothDirectionsGoDirect) {
  net::io_context io;
  tcp::acceptor origin(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor server(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const VlessUserId id = *ParseVlessUserId("direct-user");
  std::optional<Result<void>> server_result;
  net::co_spawn(io, InnerTlsOrigin(origin), net::detached);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto [ec, socket] = co_await server.async_accept(kAwaitResult);
        if (ec) co_return;
        TcpStream client(std::move(socket));
        PassThrough raw(client);
        vless_testing::VlessServerOptions options;
        options.users = {id};
        options.direct = &raw;
        const std::uint16_t port = origin.local_endpoint().port();
        server_result = co_await vless_testing::ServeVless(
            client, options, [port](Destination) { return ConnectTcp(port); });
      },
      net::detached);

  // An 11-byte handshake record whose contents the inner origin discards unread.
  const std::string client_hello = Record(0x16, std::string("\x01\x00\x00\x02\x03\x03", 6));
  const std::string first_app = Record(0x17, std::string(1000, 'a'));
  const std::string bulk = engine::testing::Pattern(3 << 20, 7);
  std::optional<Result<std::string>> got;
  PassThrough* client_raw_seen = nullptr;
  int client_raw_writes = 0;
  bool client_raw_shutdown = false, client_read_switched = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        Result<std::unique_ptr<Stream>> conn = co_await ConnectTcp(server.local_endpoint().port());
        if (!conn) {
          got = conn.error();
          co_return;
        }
        // Wraps the TcpStream that conn still owns. Moving the unique_ptr into VlessStream below
        // does not move that object, so the reference stays valid.
        auto raw = std::make_unique<PassThrough>(**conn);
        client_raw_seen = raw.get();
        auto req = EncodeVlessRequest(id, VlessFlow::kVision, kVlessCommandTcp,
                                      Destination::Name("inner.test", 443));
        VlessStream stream(
            std::move(*conn),
            VlessStreamOptions{id, VlessFlow::kVision, *req, kVlessCoalesceWait, {}, {}},
            std::move(raw));
        // Inner handshake: ClientHello up, ServerHello down (framed both ways).
        if (Result<std::size_t> w = co_await stream.Write(net::buffer(client_hello)); !w) {
          got = w.error();
          co_return;
        }
        const std::string hello = InnerServerHello();
        std::string down;
        char buf[4096];
        // Reads until at least the 87-byte ServerHello has arrived, capped at 1000 reads. Any
        // shortfall or extra bytes fail the equality check below.
        for (int i = 0; i < 1000 && down.size() < hello.size(); ++i) {
          Result<std::size_t> n = co_await stream.ReadSome(net::buffer(buf));
          if (!n || *n == 0) break;
          down.append(buf, *n);
        }
        if (down != hello) {
          got = Error::Msg("inner ServerHello did not arrive intact");
          co_return;
        }
        // The first inner application record goes up alone and comes back alone: each side's
        // write is then whole records, which is what ends padding with 02.
        if (Result<std::size_t> w = co_await stream.Write(net::buffer(first_app)); !w) {
          got = w.error();
          co_return;
        }
        std::string echo;
        for (int i = 0; i < 1000 && echo.size() < first_app.size(); ++i) {
          Result<std::size_t> n = co_await stream.ReadSome(net::buffer(buf));
          if (!n || *n == 0) break;
          echo.append(buf, *n);
        }
        if (echo != first_app) {
          got = Error::Msg("first application record did not come back intact");
          co_return;
        }
        got = co_await Exchange(stream, bulk);
        // Copied while stream is still alive, because stream owns the PassThrough that
        // client_raw_seen points to.
        client_raw_writes = client_raw_seen->raw_writes;
        client_raw_shutdown = client_raw_seen->raw_shutdown;
        client_read_switched = client_raw_seen->read_switched;
      },
      net::detached);
  io.run_for(60s);

  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ((**got).size(), bulk.size());
  EXPECT_EQ(Sha256(**got), Sha256(bulk));
  // Each counter shows one piece of direct mode on the client: raw writes, the half-close from
  // Exchange going below the outer layer, and reads switched.
  EXPECT_GT(client_raw_writes, 0);
  EXPECT_TRUE(client_raw_shutdown);
  EXPECT_TRUE(client_read_switched);
  ASSERT_TRUE(server_result);
  EXPECT_TRUE(*server_result) << server_result->error().message();
}

TEST(VlessStreamCreateTest, VisionNeedsTheTls13Client) {
  net::io_context io;
  // The sockets are never opened, so Create is exercised only for its option checks. With the null
  // second argument, vision is refused while no flow is accepted.
  tcp::socket s(io);
  auto created = VlessStream::Create(
      std::make_unique<TcpStream>(std::move(s)), nullptr,
      VlessStreamOptions{{}, VlessFlow::kVision, "req", kVlessCoalesceWait, {}, {}});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().Is(ErrVisionNeedsTls13));
  tcp::socket plain(io);
  EXPECT_TRUE(VlessStream::Create(
      std::make_unique<TcpStream>(std::move(plain)), nullptr,
      VlessStreamOptions{{}, VlessFlow::kNone, "req", kVlessCoalesceWait, {}, {}}));
}

}  // namespace
}  // namespace engine::outbound
