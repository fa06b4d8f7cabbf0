/*
 * Tests the shadowtls outbound end to end against a local ShadowTLS test server, which relays
 * handshakes to a local HTTPS server, and checks the options Create refuses. SetUp issues a
 * cover.test certificate from a test CA, points SSL_CERT_FILE at that CA and starts the HTTPS
 * server. Each test then starts a node with a password and builds a shadowsocks outbound that
 * dials through the shadowtls one as its detour. EchoThrough sends data to a loopback echo server
 * through the pair and returns the reply, which the tests compare with what was sent.
 */
#include "engine/outbound/shadowtls/shadowtls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/loopback_server.h"
#include "engine/core/testing/streams.h"
#include "engine/outbound/shadowsocks/shadowsocks.h"
#include "engine/outbound/shadowtls/shadowtls_stream.h"
#include "platform/fs/fs.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/shadowtls_server.h"
#include "testing/test_ca.h"

namespace engine::outbound {
namespace {

using engine::testing::Pattern;
using engine::testing::ReadAll;
using engine::testing::RunCo;
using engine::testing::Sha256;
using engine::testing::WriteAllThenShutdown;

// The same method and key configure the node's inner server (StartNode) and the client (MakePair),
// so the two must match.
constexpr const char* kSsMethod = "2022-blake3-aes-256-gcm";
constexpr const char* kSsKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

// A handshake server with a certificate of the test CA, which replaces the system's roots.
class ShadowTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing_support::TestCa::Create();
    ASSERT_TRUE(ca);
    ca_.emplace(std::move(*ca));
    auto dir = platform::fs::TempDir::Create("veln-stls-test-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    ASSERT_TRUE(ca_->WriteCertFile(dir_->Path("roots.pem")));
    // This is set before any test creates an outbound, so the verifier takes the test CA as its
    // roots.
    env_.Set("SSL_CERT_FILE", dir_->Path("roots.pem"));
    // The leaf names only cover.test, so dialing with other.test fails certificate verification in
    // RefusalsNameShadowTls.
    auto leaf = ca_->Issue({.dns_names = {"cover.test"}, .ip_addresses = {}});
    ASSERT_TRUE(leaf);
    auto hs = testing_support::HttpsServer::Start(*leaf, [](const testing_support::Incoming&) {
      return testing_support::Reply{.body = "cover site"};
    });
    ASSERT_TRUE(hs);
    handshake_server_ = std::move(*hs);
  }

  // Uses EXPECT_TRUE because gtest's ASSERT macros need a void function. A failed start returns
  // nullptr.
  std::unique_ptr<testing_support::ShadowTlsTestServer> StartNode(const std::string& password) {
    testing_support::ShadowTlsServerOptions o;
    o.password = password;
    // The node relays each handshake to the fixture's HTTPS server.
    o.handshake_port = handshake_server_->port();
    o.inner = {kSsMethod, kSsKey};
    auto node = testing_support::ShadowTlsTestServer::Start(o);
    EXPECT_TRUE(node);
    return node ? std::move(*node) : nullptr;
  }

  // The pair the configuration builder writes: shadowsocks over its "-stls" detour.
  struct Pair {
    std::unique_ptr<ShadowTlsOutbound> stls;
    std::unique_ptr<ShadowsocksOutbound> ss;
  };
  // server_name defaults to the leaf's name; passing any other exercises certificate verification.
  Result<Pair> MakePair(std::uint16_t port, const std::string& password,
                        const std::string& server_name = "cover.test") {
    option::ShadowTlsOutbound t;
    t.server = "127.0.0.1";
    t.server_port = port;
    t.version = 3;
    t.password = password;
    t.tls.enabled = true;
    t.tls.server_name = server_name;
    // Create refuses a fingerprint without TLS 1.3, so the successful tests depend on this profile
    // supporting it.
    t.tls.utls.enabled = true;
    t.tls.utls.fingerprint = "chrome";
    auto stls = ShadowTlsOutbound::Create("node-1-stls", t, {});
    if (!stls) return stls.error();
    option::ShadowsocksOutbound s;
    s.method = kSsMethod;
    s.password = kSsKey;
    s.detour = "node-1-stls";
    auto ss = ShadowsocksOutbound::Create("node-1", s, {});
    if (!ss) return ss.error();
    // The resolver gives the shadowsocks outbound this pointer for the detour tag and nullptr for
    // any other. The pointer stays valid because moving the unique_ptr into Pair keeps the object
    // where it is.
    Outbound* detour = stls->get();
    if (auto r = (*ss)->Start(
            [detour](std::string_view tag) { return tag == "node-1-stls" ? detour : nullptr; });
        !r) {
      return r.error();
    }
    return Pair{std::move(*stls), std::move(*ss)};
  }

  // The destination matters only to shadowsocks, since the shadowtls layer ignores it. A RunCo
  // result without a value is reported as a time-out.
  Result<std::string> EchoThrough(Outbound& out, const std::string& data) {
    net::io_context io;
    auto got = RunCo(io, [&]() -> net::awaitable<Result<std::string>> {
      auto s = co_await out.Dial(Destination::Name("localhost", echo_.port()));
      if (!s) co_return s.error();
      if (auto w = co_await WriteAllThenShutdown(**s, data); !w) co_return w.error();
      co_return co_await ReadAll(**s);
    }());
    if (!got) return Error::Msg("timed out");
    return *got;
  }

  std::optional<testing_support::TestCa> ca_;
  std::optional<platform::fs::TempDir> dir_;
  testing_support::ScopedEnv env_;
  std::unique_ptr<testing_support::HttpsServer> handshake_server_;
  // Every dial targets this server. The client half-closes before it reads, which an echo that
  // answers after EOF needs.
  testing::LoopbackServer echo_{testing::LoopbackServer::EchoAfterEof};
};

TEST_F(ShadowTlsTest, CarriesShadowsocksBothWays) {
  auto node = StartNode("stls-pass");
  auto pair = MakePair(node->port(), "stls-pass");
  ASSERT_TRUE(pair) << pair.error().message();
  // A bit over 2 MiB, so the data crosses many 32 KiB reads, and the odd tail of 3 bytes breaks
  // any even alignment. It is compared by hash to keep failure messages short.
  const std::string data = Pattern(2 * 1024 * 1024 + 3, 9);
  Result<std::string> got = EchoThrough(*pair->ss, data);
  ASSERT_TRUE(got) << got.error().message() << " / server: " << node->LastError();
  EXPECT_EQ(Sha256(*got), Sha256(data));
  // Several connections in a row, each with its own handshake.
  for (int i = 0; i < 3; ++i) {
    Result<std::string> small = EchoThrough(*pair->ss, "ping " + std::to_string(i));
    ASSERT_TRUE(small) << small.error().message();
    EXPECT_EQ(*small, "ping " + std::to_string(i));
  }
}

// The handshake server's session tickets arrive after the handshake as records without data:
// neither a waiting read nor a wait for readability may hold a buffer for them, and the wait
// does not complete for them (its caller would take its own buffers for nothing).
TEST_F(ShadowTlsTest, WaitingHoldsNoBuffer) {
  auto node = StartNode("stls-pass");
  auto pair = MakePair(node->port(), "stls-pass");
  ASSERT_TRUE(pair) << pair.error().message();
  // The same check runs once through ReadSome and once through WaitReadable, each on a fresh
  // connection.
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "WaitReadable" : "ReadSome");
    net::io_context io;
    // Starts non-zero, so a run that never takes a measurement fails the expectation below.
    std::size_t held_while_waiting = 1;
    bool done = false;
    auto got = RunCo(io, [&]() -> net::awaitable<Result<void>> {
      auto s = co_await pair->stls->Dial(Destination::Name("localhost", echo_.port()));
      if (!s) co_return s.error();
      // The cast is needed to reach read_buffer_bytes, since Dial returns a plain Stream.
      auto* stream = dynamic_cast<shadowtls::ShadowTlsStream*>(s->get());
      if (stream == nullptr) co_return Error::Msg("not a ShadowTLS stream");
      // Running the read detached lets this coroutine watch it; done becomes true only when the
      // read or wait completes.
      net::co_spawn(
          co_await net::this_coro::executor,
          [&]() -> net::awaitable<void> {
            char buf[100];
            if (wait) {
              (void)co_await stream->WaitReadable();
            } else {
              (void)co_await stream->ReadSome(net::buffer(buf));
            }
            done = true;
          },
          net::detached);
      net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(100));
      co_await timer.async_wait(kAwaitResult);
      // The client sends nothing, so no data can come back. Completing within 100 ms means a
      // record without data woke the caller.
      if (done) co_return Error::Msg("completed before any data");
      // A record still arriving (the server's tickets, on a busy machine) may be held in part;
      // once nothing is in flight the wait holds no buffer.
      held_while_waiting = stream->read_buffer_bytes();
      // Polls for up to about two seconds (200 turns of 10 ms) for the held buffer to reach zero.
      for (int i = 0; i < 200 && held_while_waiting != 0 && !done; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(kAwaitResult);
        held_while_waiting = stream->read_buffer_bytes();
      }
      // Close has to end the pending read or wait; the loop below allows it about a second.
      stream->Close();
      for (int i = 0; i < 100 && !done; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(kAwaitResult);
      }
      co_return Result<void>{};
    }());
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message() << " / server: " << node->LastError();
    EXPECT_EQ(held_while_waiting, 0u);
    EXPECT_TRUE(done) << "Close did not end the wait";
  }
}

// With a wrong password the node sends the connection to the handshake server, whose records carry
// no valid tag, so Dial reports ErrShadowTlsUnauthorized. With a name the leaf does not cover, the
// verifier rejects the chain.
TEST_F(ShadowTlsTest, RefusalsNameShadowTls) {
  auto node = StartNode("stls-pass");
  struct Case {
    const char* label;
    std::string password;
    std::string server_name;
    const char* error;
  };
  const Case cases[] = {
      {"wrong password: the cover site answers", "other-pass", "cover.test",
       "shadowtls: the server did not authenticate"},
      {"handshake server not valid for the name", "stls-pass", "other.test",
       "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto pair = MakePair(node->port(), c.password, c.server_name);
    ASSERT_TRUE(pair) << pair.error().message();
    Result<std::string> got = EchoThrough(*pair->ss, "ping");
    ASSERT_FALSE(got);
    // A substring match, because the unauthorized error may have the handshake's error appended
    // after a colon.
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
  }
}

// Each case changes one field of a valid base, so the message comes from that field's own check in
// Create.
TEST(ShadowTlsCreateTest, RefusedAtStart) {
  struct Case {
    const char* label;
    option::ShadowTlsOutbound options;
    const char* error;
  };
  option::ShadowTlsOutbound base;
  base.server = "127.0.0.1";
  base.server_port = 443;
  base.version = 3;
  base.password = "pw";
  base.tls.enabled = true;
  base.tls.server_name = "cover.test";
  auto with = [&](auto change) {
    option::ShadowTlsOutbound o = base;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"no tls", with([](auto& o) { o.tls.enabled = false; }), "TLS required"},
      {"version 1", with([](auto& o) { o.version = 0; }), "shadowtls version 1 is not supported"},
      {"version 2", with([](auto& o) { o.version = 2; }), "shadowtls version 2 is not supported"},
      {"no password", with([](auto& o) { o.password.clear(); }), "shadowtls: password required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto made = ShadowTlsOutbound::Create("t", c.options, {});
    ASSERT_FALSE(made);
    // An exact match works here: Create returns these messages unwrapped.
    EXPECT_EQ(made.error().message(), c.error);
  }
}

}  // namespace
}  // namespace engine::outbound
