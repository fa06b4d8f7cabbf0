// The vless outbound end to end over loopback: a REALITY server (the tls13 test server with
// REALITY's certificate) running the VLESS test session, with and without vision; a node that
// answers as a real site; and the create-time checks of the node entry.
#include "engine/outbound/vless/vless.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/loopback_server.h"
#include "engine/core/testing/streams.h"
#include "engine/outbound/vless/testing/server_session.h"
#include "engine/tls/reality/client.h"
#include "engine/tls/reality/testing/reality_server.h"
#include "engine/tls/tls13/testing/server.h"
#include "engine/tls/tls13/testing/test_hello.h"
#include "platform/fs/fs.h"
#include "testing/scoped_env.h"
#include "testing/test_ca.h"

namespace engine::outbound {
namespace {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;
namespace t13 = tls13::testing;

// Unwraps a base::Result in setup code. A failure becomes an exception carrying the error's
// message, so the test stops there.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// The one user id the node accepts; Options sends the same value.
constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Decoded on the node side. Options sends the same text as its short_id, so the two must change
// together.
constexpr std::string_view kShortId = "5e";

// Counts the server's raw writes: vision went direct on the downlink when there are any.
class CountingDirect final : public DirectTransport {
 public:
  // raw_writes refers to the fixture's counter, so the count outlives the node coroutine and can
  // be checked after RunCo returns. Every call is forwarded unchanged to next.
  CountingDirect(std::unique_ptr<DirectTransport> next, std::atomic<int>& raw_writes)
      : next_(std::move(next)), raw_writes_(raw_writes) {}
  net::awaitable<Result<std::size_t>> WriteRaw(net::const_buffer buf) override {
    ++raw_writes_;
    return next_->WriteRaw(buf);
  }
  net::awaitable<Result<void>> ShutdownWriteRaw() override { return next_->ShutdownWriteRaw(); }
  void SwitchReadToRaw() override { next_->SwitchReadToRaw(); }

 private:
  std::unique_ptr<DirectTransport> next_;
  std::atomic<int>& raw_writes_;
};

// Echoes until the end of stream, then half-closes.
net::awaitable<void> Echo(Stream& s) {
  // A read error ends the echo without a half-close; only a clean end of stream gets one. The
  // 100000-read cap bounds a stream that never ends.
  std::vector<char> buf(40000);
  for (int i = 0; i < 100000; ++i) {
    Result<std::size_t> n = co_await s.ReadSome(net::buffer(buf));
    if (!n) co_return;
    if (*n == 0) break;
    if (!co_await s.Write(net::buffer(buf.data(), *n))) co_return;
  }
  (void)co_await s.ShutdownWrite();
}

// Writing and reading run together, so echoed data is drained while the upload is still being
// written. A write error is returned ahead of the read's result.
net::awaitable<Result<std::string>> EchoBothWays(Stream& s, const std::string& payload) {
  using namespace net::experimental::awaitable_operators;
  auto [w, r] =
      co_await (engine::testing::WriteAllThenShutdown(s, payload) && engine::testing::ReadAll(s));
  if (!w) co_return w.error();
  co_return r;
}

class VlessOutboundTest : public ::testing::Test {
 protected:
  // Points SSL_CERT_FILE and SSL_CERT_DIR at the test CA's roots file, so default verification
  // trusts site_, the CA-issued identity that REALITY serves. The inner site gets its own
  // self-signed P-256 certificate, which Through passes to its verifier.
  void SetUp() override {
    key_ = Must(tls::reality::testing::GenerateServerKey());
    ca_ = Must(testing_support::TestCa::Create());
    dir_ = Must(platform::fs::TempDir::Create("veln-vless-"));
    ASSERT_TRUE(ca_->WriteCertFile(dir_.Path("roots.pem")));
    env_.Set("SSL_CERT_FILE", dir_.Path("roots.pem"));
    env_.Set("SSL_CERT_DIR", dir_.path());
    const testing_support::CertKeyPem site = Must(ca_->Issue());
    site_ = Must(tls::reality::testing::IdentityFromPem(site.cert_pem, site.key_pem));
    // The inner TLS server: a TLS 1.3 site behind the node, echoing.
    inner_key_ = Must(t13::GenerateKey("p256"));
    inner_cert_ = Must(t13::MakeSelfSigned(inner_key_.get()));
  }

  // Builds a REALITY node entry aimed at the node_ acceptor. Flow and public key vary per test, so
  // a wrong key can be sent.
  option::VlessOutbound Options(std::string flow, std::string public_key) const {
    option::VlessOutbound o;
    o.server = "127.0.0.1";
    o.server_port = node_.local_endpoint().port();
    o.uuid = kUuid;
    o.flow = std::move(flow);
    o.tls.enabled = true;
    o.tls.server_name = "localhost";
    o.tls.utls = {.enabled = true, .fingerprint = "chrome"};
    o.tls.reality = {.enabled = true, .public_key = std::move(public_key), .short_id = "5e"};
    return o;
  }

  // One node connection: REALITY, then the VLESS session relaying to the inner TLS site or to
  // the plain echo origin.
  net::awaitable<void> ServeNode(bool inner_tls) {
    // Serves one connection. A failed handshake is stored in node_result_, and the VLESS session
    // never starts.
    auto [ec, socket] = co_await node_.async_accept(kAwaitResult);
    if (ec) co_return;
    t13::ServerOptions options;
    options.alpn = {"http/1.1"};
    options.on_hello = tls::reality::testing::RealityHook(
        key_, {Must(tls::reality::DecodeShortId(kShortId))}, site_);
    Result<std::unique_ptr<tls13::Tls13Stream>> tls =
        co_await t13::ServerHandshake(std::make_unique<TcpStream>(std::move(socket)), options);
    if (!tls) {
      node_result_ = tls.error();
      co_return;
    }
    // Vision's raw writes go through the direct transport built for this TLS stream and are
    // counted into raw_writes_ on the way.
    CountingDirect direct(DirectTransportFor(**tls), raw_writes_);
    vless_testing::VlessServerOptions vless;
    vless.users = {Must(ParseVlessUserId(kUuid))};
    vless.direct = &direct;
    // The client's Destination is ignored. The node relays to the inner TLS site or to the plain
    // echo origin, depending on the case.
    const std::uint16_t port = inner_tls ? site_acceptor_.local_endpoint().port() : origin_.port();
    node_result_ = co_await vless_testing::ServeVless(
        **tls, vless, [port](Destination) { return engine::testing::ConnectTcp(port); });
  }

  net::awaitable<void> ServeInnerSite() {
    auto [ec, socket] = co_await site_acceptor_.async_accept(kAwaitResult);
    if (ec) co_return;
    t13::ServerOptions options;
    // Every ClientHello gets the same self-signed identity.
    options.on_hello = [this](const t13::ClientHelloView&) -> Result<t13::ServerIdentity> {
      return t13::ServerIdentity{{inner_cert_.der}, inner_key_};
    };
    Result<std::unique_ptr<tls13::Tls13Stream>> tls =
        co_await t13::ServerHandshake(std::make_unique<TcpStream>(std::move(socket)), options);
    if (tls) co_await Echo(**tls);
  }

  // Dials through `out` and echoes `payload`; inside inner TLS when `inner_tls`.
  net::awaitable<Result<std::string>> Through(VlessOutbound& out, std::string payload,
                                              bool inner_tls) {
    // origin.test:443 is never resolved, because ServeNode picks the relay port itself.
    Result<std::unique_ptr<Stream>> s = co_await out.Dial(Destination::Name("origin.test", 443));
    if (!s) co_return s.error();
    if (!inner_tls) co_return co_await EchoBothWays(**s, payload);
    // The inner handshake runs over the dialed VLESS stream, with SNI localhost and a verifier
    // given inner_cert_ as a root. This makes inner TLS end at ServeInnerSite, not at the node.
    tls13::HandshakeParams params;
    t13::TestHelloOptions hello_options;
    hello_options.server_name = "localhost";
    Result<tls13::OfferedHello> hello = t13::BuildTestHello(hello_options);
    if (!hello) co_return hello.error();
    params.hello = std::move(*hello);
    Result<tls13::ChainVerifier> verify = tls13::MakeWebPkiVerifier("localhost", {inner_cert_.pem});
    if (!verify) co_return verify.error();
    params.verify_chain = std::move(*verify);
    Result<std::unique_ptr<tls13::Tls13Stream>> inner =
        co_await tls13::Handshake(std::move(*s), std::move(params));
    if (!inner) co_return inner.error();
    co_return co_await EchoBothWays(**inner, payload);
  }

  // Declared first so the acceptors below can bind to it. Both acceptors take port 0 and are read
  // back through local_endpoint().
  net::io_context io_;
  tcp::acceptor node_{io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)};
  tcp::acceptor site_acceptor_{io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)};
  engine::testing::LoopbackServer origin_{engine::testing::LoopbackServer::EchoAfterEof};
  tls::reality::testing::RealityServerKey key_;
  // Optional because the CA is created in SetUp, not at construction.
  std::optional<testing_support::TestCa> ca_;
  platform::fs::TempDir dir_;
  testing_support::ScopedEnv env_;
  t13::ServerIdentity site_;
  t13::PkeyPtr inner_key_;
  t13::SelfSigned inner_cert_;
  std::optional<Result<void>> node_result_;
  // Atomic, and reset for each case; CountingDirect holds a reference to it.
  std::atomic<int> raw_writes_{0};
};

TEST_F(VlessOutboundTest, RealityCarriesDataWithEachFlow) {
  struct Case {
    const char* flow;
    bool inner_tls;
    bool direct;  // the server's downlink goes direct
  };
  // Vision goes direct only when the traffic inside is TLS. With a plain payload it stays framed,
  // so no raw writes are expected.
  const Case cases[] = {
      {"", false, false},
      {"xtls-rprx-vision", false, false},
      {"xtls-rprx-vision", true, true},
      {"xtls-rprx-vision-udp443", true, true},
  };
  // 3 << 20 is 3,145,728 bytes with pattern seed 5, compared by hash rather than byte by byte.
  const std::string payload = engine::testing::Pattern(3 << 20, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flow) + (c.inner_tls ? " inner tls" : " plain"));
    // The previous case's results are cleared first, and a fresh ServeNode is spawned because each
    // one serves a single connection.
    node_result_.reset();
    raw_writes_ = 0;
    net::co_spawn(io_, ServeNode(c.inner_tls), net::detached);
    if (c.inner_tls) net::co_spawn(io_, ServeInnerSite(), net::detached);
    auto out =
        Must(VlessOutbound::Create("node-0", Options(c.flow, key_.public_key_text), log::Scope()));
    std::optional<Result<std::string>> got =
        engine::testing::RunCo(io_, Through(*out, payload, c.inner_tls), 30s);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ(engine::testing::Sha256(**got), engine::testing::Sha256(payload));
    ASSERT_TRUE(node_result_);
    EXPECT_TRUE(*node_result_) << node_result_->error().message();
    // raw_writes_ > 0 shows that the server's downlink switched to raw writes.
    EXPECT_EQ(raw_writes_ > 0, c.direct);
  }
}

// A node that does not know our key answers as the site behind it: the dial fails with
// REALITY's error, and the node sees a browser's request, never VLESS.
TEST_F(VlessOutboundTest, RealSiteAnswerFailsTheDial) {
  // Assigned only after Echo sees the end of stream, so a present value means the node read the
  // client's whole stream.
  std::optional<std::string> seen;
  net::co_spawn(
      io_,
      [&]() -> net::awaitable<void> {
        auto [ec, socket] = co_await node_.async_accept(kAwaitResult);
        if (ec) co_return;
        t13::ServerOptions options;
        options.alpn = {"http/1.1"};
        options.on_hello = tls::reality::testing::RealityHook(
            key_, {Must(tls::reality::DecodeShortId(kShortId))}, site_);
        auto tls =
            co_await t13::ServerHandshake(std::make_unique<TcpStream>(std::move(socket)), options);
        if (!tls) co_return;
        std::string all;
        std::vector<char> buf(4096);
        // Collects until the end of the HTTP header block, at most 1000 reads.
        for (int i = 0; i < 1000 && all.find("\r\n\r\n") == std::string::npos; ++i) {
          Result<std::size_t> n = co_await (*tls)->ReadSome(net::buffer(buf));
          if (!n || *n == 0) break;
          all.append(buf.data(), *n);
        }
        // Answers like a plain web server and half-closes, then drains whatever else arrives.
        const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
        (void)co_await (*tls)->Write(net::buffer(answer));
        (void)co_await (*tls)->ShutdownWrite();
        co_await Echo(**tls);  // reads whatever else arrives, to the end
        seen = all;
      },
      net::detached);
  // The public half of a fresh key, not key_'s, so the client cannot authenticate the node and
  // treats it as the real site.
  const std::string wrong_key = Must(tls::reality::testing::GenerateServerKey()).public_key_text;
  auto out = Must(VlessOutbound::Create("node-0", Options("", wrong_key), log::Scope()));
  std::optional<Result<std::string>> got =
      engine::testing::RunCo(io_, Through(*out, "secret", false), 30s);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(tls::reality::ErrRealityNotGenuine)) << got->error().message();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->starts_with("GET / HTTP/1.1\r\nHost: localhost\r\n")) << *seen;
  EXPECT_TRUE(seen->ends_with("\r\n\r\n"));
  // The payload never reached the node, because the dial failed before any VLESS data was sent.
  EXPECT_EQ(seen->find("secret"), std::string::npos);
}

TEST(VlessOutboundCreateTest, NodeEntryErrors) {
  const std::string key = Must(tls::reality::testing::GenerateServerKey()).public_key_text;
  // A valid REALITY entry with utls on. Each case edits one thing on a fresh copy.
  auto base = [&] {
    option::VlessOutbound o;
    o.server = "node.test";
    o.server_port = 443;
    o.uuid = kUuid;
    o.tls.enabled = true;
    o.tls.utls = {.enabled = true, .fingerprint = ""};
    o.tls.reality = {.enabled = true, .public_key = key, .short_id = ""};
    return o;
  };
  struct Case {
    const char* name;
    std::function<void(option::VlessOutbound&)> edit;
    std::string error;  // the start of the message; empty: created
  };
  // The first case, with no edit, shows that base() alone is accepted. The others check the start
  // of each rejection message.
  const Case cases[] = {
      {"reality", [](auto&) {}, ""},
      {"uuid", [](auto& o) { o.uuid = std::string(40, 'x'); }, "vless: user id "},
      {"flow", [](auto& o) { o.flow = "xtls-rprx-origin"; }, "vless: unsupported flow "},
      {"vision without tls",
       [](auto& o) {
         o.flow = "xtls-rprx-vision";
         o.tls.enabled = false;
       },
       "vless: flow xtls-rprx-vision requires TLS"},
      {"ws", [](auto& o) { o.transport = option::WsTransport{}; }, ""},
      {"grpc", [](auto& o) { o.transport = option::GrpcTransport{}; }, ""},
      {"grpc keepalive",
       [](auto& o) {
         option::GrpcTransport grpc;
         grpc.idle_timeout = std::chrono::seconds(15);
         o.transport = grpc;
       },
       "transport grpc: idle_timeout is not supported"},
      {"vision over ws",
       [](auto& o) {
         o.flow = "xtls-rprx-vision";
         o.transport = option::WsTransport{};
       },
       "vless: flow xtls-rprx-vision cannot run over a transport"},
      {"reality without utls", [](auto& o) { o.tls.utls.enabled = false; },
       "reality requires utls to be enabled"},
      {"public key", [](auto& o) { o.tls.reality.public_key = "AAAA"; }, "decode public_key: "},
      {"short id", [](auto& o) { o.tls.reality.short_id = "xyz"; }, "decode short_id: "},
      {"fingerprint", [](auto& o) { o.tls.utls.fingerprint = "chrom"; }, "unknown TLS fingerprint"},
      {"tls 1.2 fingerprint", [](auto& o) { o.tls.utls.fingerprint = "android"; },
       "fingerprint \"android\": fingerprint does not support TLS 1.3"},
      {"plain tls, no utls",
       [](auto& o) {
         o.tls.reality.enabled = false;
         o.tls.utls.enabled = false;
       },
       ""},
      {"certificate",
       [](auto& o) {
         o.tls.reality.enabled = false;
         o.tls.certificate = {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
       },
       "parse certificate: "},
      {"plain tcp, flow none", [](auto& o) { o.tls.enabled = false; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    option::VlessOutbound o = base();
    c.edit(o);
    auto r = VlessOutbound::Create("node-0", o, log::Scope());
    // An empty expected error means Create must succeed. Otherwise only the message's prefix is
    // compared, so the detail after it can change.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

}  // namespace
}  // namespace engine::outbound
