/*
 * Tests the anytls outbound against a test AnyTLS server that relays to loopback targets, with its
 * certificate for "node.test" issued by a test CA the outbound trusts. Each test makes its
 * io_context first, starts the node and builds the outbound, then runs client coroutines on that
 * context through RunCo. Session reuse is checked through the outbound's SessionsMade and
 * IdleSessions and the node's session and stream counts. Beyond carrying data, the tests cover a
 * server's padding scheme update, a wrong password, buffer release while waiting, the half-closed
 * idle end and the TLS requirement in Create.
 */
#include "engine/outbound/anytls/anytls.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/loopback_server.h"
#include "engine/core/testing/streams.h"
#include "testing/anytls_server.h"
#include "testing/test_ca.h"

namespace engine::outbound {
namespace {

using engine::testing::Pattern;
using engine::testing::ReadAll;
using engine::testing::RunCo;
using engine::testing::Sha256;
using engine::testing::WriteAllThenShutdown;

// Echoes as it reads, until the client's end.
void Echo(net::ip::tcp::socket& s) {
  // Each chunk is written back as soon as it is read, so the client gets answers before its whole
  // request is sent; an error or a zero-byte read (the peer's end) stops the loop.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    if (ec || n == 0) return;
    net::write(s, net::buffer(buf.data(), n), ec);
    if (ec) return;
  }
}

// Writes `data` and reads as many bytes back (the echo target answers as it reads).
net::awaitable<Result<std::string>> RoundTrip(Stream& s, std::string data) {
  // Writes at most 50000 bytes at a time and reads until the echoed total catches up, so neither
  // side's buffers fill. For 2 MiB + 11 bytes (2097163) that is 42 writes, the last of 47163
  // bytes. Reads into a 40000-byte buffer, so one chunk may take several reads; a zero read before
  // the total is reached is an error.
  std::string got;
  std::vector<char> buf(40000);
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t n = std::min<std::size_t>(50000, data.size() - off);
    Result<std::size_t> w = co_await s.Write(net::buffer(data.data() + off, n));
    if (!w) co_return w.error();
    off += n;
    while (got.size() < off) {
      Result<std::size_t> r = co_await s.ReadSome(net::buffer(buf));
      if (!r) co_return r.error();
      // A zero-byte read means the stream ended while bytes were still owed.
      if (*r == 0) co_return Error::Msg("early end after " + std::to_string(got.size()));
      got.append(buf.data(), *r);
    }
  }
  co_return got;
}

class AnyTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failing in SetUp ends the test before its body runs.
    auto ca = testing_support::TestCa::Create();
    ASSERT_TRUE(ca);
    ca_.emplace(std::move(*ca));
    auto leaf = ca_->Issue({.dns_names = {"node.test"}, .ip_addresses = {}});
    ASSERT_TRUE(leaf);
    leaf_ = *leaf;
  }

  std::unique_ptr<testing_support::AnyTlsTestServer> StartNode(std::string scheme = "") {
    // The node checks the password "anytls-pass"; MakeOutbound's password decides whether a test
    // authenticates.
    auto node = testing_support::AnyTlsTestServer::Start({leaf_, "anytls-pass", std::move(scheme)});
    EXPECT_TRUE(node);
    // A failed start returns null after the EXPECT has already marked the test failed.
    return node ? std::move(*node) : nullptr;
  }

  std::unique_ptr<AnyTlsOutbound> MakeOutbound(std::uint16_t port, const std::string& password) {
    option::AnyTlsOutbound o;
    o.server = "127.0.0.1";
    o.server_port = port;
    o.password = password;
    o.tls.enabled = true;
    // Matches the leaf's DNS name; the certificate field trusts only the test CA.
    o.tls.server_name = "node.test";
    o.tls.alpn = {"h2", "http/1.1"};
    o.tls.certificate = {ca_->cert_pem()};
    o.tls.utls.enabled = true;
    // The log scope is default-constructed.
    auto made = AnyTlsOutbound::Create("node-0", o, {});
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : nullptr;
  }

  std::optional<testing_support::TestCa> ca_;
  testing_support::CertKeyPem leaf_;
  // The echo target shared by the tests that only need data carried back.
  testing::LoopbackServer echo_{Echo};
};

TEST_F(AnyTlsTest, CarriesDataAndReusesTheSession) {
  // Sessions live on the executor they were made on and outlive each connection: the
  // io_context is made before, and so destroyed after, the outbound that pools them.
  net::io_context io;
  auto node = StartNode();
  auto out = MakeOutbound(node->port(), "anytls-pass");
  // Odd size, so the last frame and the last write are partial.
  const std::string data = Pattern(2 * 1024 * 1024 + 11, 3);
  for (int i = 0; i < 3; ++i) {
    auto got = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
      auto s = co_await out->Dial(Destination::Name("localhost", echo_.port()));
      if (!s) co_return s.error();
      // The first round carries the large pattern, the next two only "ping" over the pooled
      // session.
      const std::string sent = i == 0 ? data : std::string("ping");
      Result<std::string> r = co_await RoundTrip(**s, sent);
      (*s)->Close();
      co_return r;
    }());
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message() << " / server: " << node->LastError();
    EXPECT_EQ(Sha256(**got), Sha256(i == 0 ? data : "ping"));
  }
  // One TLS connection served all three, one stream after the other.
  EXPECT_EQ(out->SessionsMade(), 1u);
  EXPECT_EQ(node->sessions(), 1);
  EXPECT_EQ(node->streams(), 3);
}

// Both waves run on this thread inside io.run_for, so intact and first_error are shared without a
// lock.
TEST_F(AnyTlsTest, TwoHundredConcurrentStreamsOverPooledSessions) {
  net::io_context io;
  auto node = StartNode();
  auto out = MakeOutbound(node->port(), "anytls-pass");
  constexpr int kStreams = 200;
  int intact = 0;
  std::string first_error;
  for (int wave = 0; wave < 2; ++wave) {
    for (int i = 0; i < kStreams; ++i) {
      net::co_spawn(
          io,
          [&, i]() -> net::awaitable<void> {
            // Each stream gets its own size (20000 + 37·i bytes) and pattern, so data mixed
            // between streams shows as "bytes differ".
            const std::string data =
                Pattern(20000 + static_cast<std::size_t>(i) * 37, static_cast<unsigned>(i));
            auto s = co_await out->Dial(Destination::Name("localhost", echo_.port()));
            Result<std::string> r = Error::Msg("no stream");
            if (s) {
              r = co_await RoundTrip(**s, data);
              (*s)->Close();
            } else {
              r = s.error();
            }
            if (r && *r == data) {
              ++intact;
            } else if (first_error.empty()) {
              first_error = r ? "bytes differ" : r.error().message();
            }
          },
          net::detached);
    }
    // Bounds a wave at 60 s; restart is needed before the context can run the second wave.
    io.run_for(std::chrono::seconds(60));
    io.restart();
  }
  EXPECT_EQ(intact, 2 * kStreams) << first_error << " / server: " << node->LastError();
  // The second wave ran on the sessions the first one gave back.
  EXPECT_LE(out->SessionsMade(), static_cast<std::uint64_t>(kStreams));
  EXPECT_EQ(node->streams(), 2 * kStreams);
}

TEST_F(AnyTlsTest, ServerSchemeReplacesTheDefaultForLaterSessions) {
  net::io_context io;
  // The node sends this scheme text to the client, which stores it in the pool for sessions made
  // afterwards.
  auto node = StartNode("stop=2\n0=10-10\n1=300-300");
  auto out = MakeOutbound(node->port(), "anytls-pass");
  // Two streams at once need two sessions; the second starts after the first got the update.
  auto got = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
    auto a = co_await out->Dial(Destination::Name("localhost", echo_.port()));
    if (!a) co_return a.error();
    // Reading the echo on `a` also handles the scheme update frame sent on its session.
    Result<std::string> r = co_await RoundTrip(**a, "one");
    if (!r) co_return r;
    // `a` is still open, so no idle session exists and `b` makes the second session with the new
    // scheme.
    auto b = co_await out->Dial(Destination::Name("localhost", echo_.port()));
    if (!b) co_return b.error();
    co_return co_await RoundTrip(**b, "two");
  }());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message() << " / server: " << node->LastError();
  EXPECT_EQ(**got, "two");
  EXPECT_EQ(out->SessionsMade(), 2u);
}

// Dial only writes, so it succeeds; the refusal shows once the session is closed without a frame
// and is reported as ErrAnyTlsRefused.
TEST_F(AnyTlsTest, WrongPasswordIsNamedAtTheFirstRead) {
  net::io_context io;
  auto node = StartNode();
  auto out = MakeOutbound(node->port(), "not-the-password");
  auto got = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
    auto s = co_await out->Dial(Destination::Name("localhost", echo_.port()));
    if (!s) co_return s.error();
    co_return co_await RoundTrip(**s, "ping");
  }());
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(ErrAnyTlsRefused)) << got->error().message();
}

TEST_F(AnyTlsTest, StreamWaitingForDataHoldsNoBuffer) {
  net::io_context io;
  auto node = StartNode();
  auto out = MakeOutbound(node->port(), "anytls-pass");
  // Starts non-zero so the check fails if the value is never read.
  std::size_t held_while_waiting = 1;
  auto got = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
    auto s = co_await out->Dial(Destination::Name("localhost", echo_.port()));
    if (!s) co_return s.error();
    // After this round the stream's input was fully consumed, so its buffer was released.
    Result<std::string> r = co_await RoundTrip(**s, Pattern(100000, 5));
    if (!r) co_return r;
    Stream& stream = **s;
    bool done = false;
    net::co_spawn(
        co_await net::this_coro::executor,
        [&]() -> net::awaitable<void> {
          // As the relay reads: a buffer only once the stream is readable.
          if (co_await stream.WaitReadable()) {
            char buf[100];
            (void)co_await stream.ReadSome(net::buffer(buf));
          }
          done = true;
        },
        net::detached);
    net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(kAwaitResult);
    // Measured 100 ms into the wait, while no data is due.
    held_while_waiting = AnyTlsReadBufferBytes(stream);
    stream.Close();
    // The reader coroutine refers to the stream, so the test waits up to about a second for it to
    // end before the stream goes away.
    for (int i = 0; i < 100 && !done; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(kAwaitResult);
    }
    co_return r;
  }());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message() << " / server: " << node->LastError();
  EXPECT_EQ(held_while_waiting, 0u);
}

// Once the local side has ended, the stream (AnyTLS has no half-close) still delivers what the
// server sends, and ends, with its TLS connection, when the server stays quiet: a target that
// never closes holds no connection for long.
TEST_F(AnyTlsTest, StreamEndsWhenTheServerStaysQuietAfterTheLocalEnd) {
  // Set from the target's thread once its connection ends; the condition variable lets the test
  // wait for that.
  struct Target {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  } target;
  // Answers "late" 100 ms after the request (after the local end), then never closes.
  testing::LoopbackServer silent([&target](net::ip::tcp::socket& s) {
    char buf[64];
    boost::system::error_code ec;
    (void)s.read_some(net::buffer(buf), ec);
    // Delays "late" past the local end so it arrives while the stream lingers.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    net::write(s, net::buffer("late", 4), ec);
    while (!ec) (void)s.read_some(net::buffer(buf), ec);
    std::lock_guard lock(target.mu);
    target.ended = true;
    target.cv.notify_all();
  });
  net::io_context io;
  auto node = StartNode();
  auto out = MakeOutbound(node->port(), "anytls-pass");
  // After ShutdownWrite the linger timer starts; "late" at about 100 ms restarts the quiet period,
  // and 300 ms later the session's TLS stream is closed and ReadSome returns 0.
  out->SetHalfClosedIdle(std::chrono::milliseconds(300));
  auto got = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
    auto s = co_await out->Dial(Destination::Name("localhost", silent.port()));
    if (!s) co_return s.error();
    if (auto w = co_await (*s)->Write(net::buffer("request", 7)); !w) co_return w.error();
    if (auto shut = co_await (*s)->ShutdownWrite(); !shut) co_return shut.error();
    std::string read;
    char buf[64];
    // Ten reads bound the loop if the stream never ends.
    for (int i = 0; i < 10; ++i) {
      Result<std::size_t> n = co_await (*s)->ReadSome(net::buffer(buf));
      if (!n) co_return n.error();
      if (*n == 0) co_return read;
      read.append(buf, *n);
    }
    co_return Error::Msg("no end");
  }());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message() << " / server: " << node->LastError();
  EXPECT_EQ(**got, "late");
  // The session was closed rather than pooled, and the server let go of the target.
  EXPECT_EQ(out->IdleSessions(), 0u);
  std::unique_lock lock(target.mu);
  // The node's connection to the target ends only because the client's session was closed.
  EXPECT_TRUE(target.cv.wait_for(lock, std::chrono::seconds(10), [&] { return target.ended; }));
}

TEST(AnyTlsCreateTest, TlsIsRequired) {
  // tls is left disabled; the chain's TLS policy rejects this in Create, so port 1 is never
  // dialed.
  option::AnyTlsOutbound o;
  o.server = "127.0.0.1";
  o.server_port = 1;
  o.password = "pw";
  auto made = AnyTlsOutbound::Create("a", o, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "TLS required");
}

}  // namespace
}  // namespace engine::outbound
