// The REALITY client against the tls13 test server set up as a REALITY server: the genuine
// answer carries data; a real site's answer (the server "forwarded" us) is browsed and refused
// without a byte of ours; an answer that is neither ends with bad_certificate.
#include "engine/tls/reality/client.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/streams.h"
#include "engine/tls/fingerprint/profile.h"
#include "engine/tls/reality/testing/reality_server.h"
#include "engine/tls/tls13/alert.h"
#include "platform/fs/fs.h"
#include "testing/scoped_env.h"
#include "testing/test_ca.h"

namespace engine::tls::reality {
namespace {

using tcp = net::ip::tcp;
using testing_support::TestCa;

// Unwraps a Result or throws with its message, so a setup failure stops the test with the error
// text rather than failing later.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// The HTTP/2 connection preface; a request starting with it is parsed as HTTP/2 frames below,
// anything else as HTTP/1.
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Where a browsing request ends in `data`: after the HTTP/1 header block, or after the HTTP/2
// HEADERS frame that ends its stream. npos while incomplete.
std::size_t RequestEnd(std::string_view data) {
  // HTTP/1: the request ends just past the first blank line; if "\r\n\r\n" starts at 36, the end
  // is 40.
  if (!data.starts_with(kH2Preface)) {
    const std::size_t end = data.find("\r\n\r\n");
    return end == std::string_view::npos ? end : end + 4;
  }
  // Walks whole frames after the preface. Each has a 9-byte header: 3-byte length, type, flags and
  // a 4-byte stream id. The loop stops when fewer than 9 bytes remain.
  for (std::size_t pos = kH2Preface.size(); pos + 9 <= data.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[pos + i]); };
    // 24-bit big-endian payload length: bytes 00 00 0c give 12, so that frame spans 21 bytes.
    const std::size_t len = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
    // A frame whose payload has not fully arrived leaves the request incomplete.
    if (pos + 9 + len > data.size()) break;
    // Type 1 is HEADERS and flag 0x1 is END_STREAM; any other frame, such as SETTINGS, is skipped.
    const bool headers_end_stream = byte(3) == 0x1 && (byte(4) & 0x1) != 0;
    pos += 9 + len;
    if (headers_end_stream) return pos;
  }
  return std::string_view::npos;
}

// handshake starts as an error, so a server that never accepted is told apart from one whose
// handshake succeeded.
struct ServerSeen {
  Result<void> handshake = Error::Msg("not run");
  std::string received;  // every application byte the client sent
};

// The server's side: echoes until the client's end of stream, or, for a site being browsed,
// answers once the request is complete and then reads to the end.
// The options arrive by reference (the caller's outlive the run): g++ 12 misreads a by-value
// copy in this frame as a mismatched delete.
net::awaitable<ServerSeen> Serve(tcp::acceptor& acceptor,
                                 const tls13::testing::ServerOptions& options, bool echo) {
  ServerSeen seen;
  auto [ec, socket] = co_await acceptor.async_accept(kAwaitResult);
  // An accept error returns with handshake still "not run".
  if (ec) co_return seen;
  Result<std::unique_ptr<tls13::Tls13Stream>> s = co_await tls13::testing::ServerHandshake(
      std::make_unique<TcpStream>(std::move(socket)), options);
  if (!s) {
    seen.handshake = s.error();
    co_return seen;
  }
  seen.handshake = Result<void>{};
  std::vector<char> buf(40000);
  bool answered = false;
  // Reads are capped at 100000 so the loop ends even if the peer never closes.
  for (int i = 0; i < 100000; ++i) {
    Result<std::size_t> n = co_await (*s)->ReadSome(net::buffer(buf));
    // A read error or a zero-byte read (end of stream) ends the loop.
    if (!n || *n == 0) break;
    seen.received.append(buf.data(), *n);
    if (echo) {
      if (!co_await (*s)->Write(net::buffer(buf.data(), *n))) break;
    } else if (!answered && RequestEnd(seen.received) != std::string_view::npos) {
      answered = true;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
      if (!co_await (*s)->Write(net::buffer(answer))) break;
      if (!co_await (*s)->ShutdownWrite()) break;
    }
  }
  // In echo mode the write side closes only after the client's end of stream, so the client reads
  // the full echo before its end of stream.
  if (echo) (void)co_await (*s)->ShutdownWrite();
  co_return seen;
}

// Uploads while reading back: the && operator runs both and waits for both, so a 1 MiB upload
// cannot stall against an echo whose buffers fill.
net::awaitable<Result<std::string>> Client(std::uint16_t port,
                                           std::shared_ptr<const RealityClient> client,
                                           std::string upload) {
  using namespace net::experimental::awaitable_operators;
  Result<std::unique_ptr<Stream>> raw = co_await engine::testing::ConnectTcp(port);
  if (!raw) co_return raw.error();
  Result<std::unique_ptr<tls13::Tls13Stream>> s = co_await client->Handshake(std::move(*raw));
  if (!s) co_return s.error();
  auto [w, r] = co_await (engine::testing::WriteAllThenShutdown(**s, upload) &&
                          engine::testing::ReadAll(**s));
  // A write error is reported ahead of whatever was read.
  if (!w) co_return w.error();
  co_return r;
}

class RealityClientTest : public ::testing::Test {
 protected:
  // Each test gets a fresh REALITY server key and test CA; the CA's root file becomes the system
  // roots through SSL_CERT_FILE and SSL_CERT_DIR, set before any Create loads them.
  void SetUp() override {
    key_ = Must(testing::GenerateServerKey());
    ca_ = Must(TestCa::Create());
    dir_ = Must(platform::fs::TempDir::Create("veln-reality-"));
    // The system roots are the test root: the real site is "trusted".
    ASSERT_TRUE(ca_->WriteCertFile(dir_.Path("roots.pem")));
    env_.Set("SSL_CERT_FILE", dir_.Path("roots.pem"));
    env_.Set("SSL_CERT_DIR", dir_.path());
  }

  // short_id "0123abcd" is the one id the server hook in Answers accepts; "localhost" is the SNI
  // and the name of the WebPKI check.
  RealityClientConfig Config(std::string public_key) const {
    return RealityClientConfig{.server_name = "localhost",
                               .fingerprint = "chrome",
                               .public_key = std::move(public_key),
                               .short_id = "0123abcd",
                               .alpn = {}};
  }

  testing::RealityServerKey key_;
  std::optional<TestCa> ca_;
  platform::fs::TempDir dir_;
  testing_support::ScopedEnv env_;
};

TEST_F(RealityClientTest, Answers) {
  const TestCa other_ca = Must(TestCa::Create("not trusted"));
  const testing_support::CertKeyPem trusted = Must(ca_->Issue());
  const testing_support::CertKeyPem untrusted = Must(other_ca.Issue());
  const std::string wrong_key = Must(testing::GenerateServerKey()).public_key_text;
  const std::string payload = engine::testing::Pattern(1 << 20, 3);
  struct Case {
    const char* name;
    std::string client_key;
    const testing_support::CertKeyPem* target;
    std::vector<std::string> server_alpn;
    std::string expect_prefix;  // of what the server receives; empty: the payload, echoed
  };
  // The genuine case uses the server's own public key, so the hook answers with its REALITY
  // certificate; wrong_key makes the hook answer as the target site, trusted or not. An
  // expect_prefix of "-" means the server must receive nothing.
  const Case cases[] = {
      {"genuine", key_.public_key_text, &trusted, {"h2"}, ""},
      {"real site, h2", wrong_key, &trusted, {"h2"}, std::string(kH2Preface)},
      {"real site, http/1.1",
       wrong_key,
       &trusted,
       {"http/1.1"},
       "GET / HTTP/1.1\r\nHost: localhost\r\n"},
      {"real site, no alpn", wrong_key, &trusted, {}, "-"},
      {"untrusted site", wrong_key, &untrusted, {"h2"}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh io_context and an ephemeral port per case keep cases from sharing sockets.
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    // The hook counts its answers as genuine or as the target; the sum of 1 checked below shows
    // exactly one handshake per case.
    auto counts = std::make_shared<testing::RealityHookCounts>();
    tls13::testing::ServerOptions options;
    options.alpn = c.server_alpn;
    options.on_hello = testing::RealityHook(
        key_, {Must(DecodeShortId("0123abcd"))},
        Must(testing::IdentityFromPem(c.target->cert_pem, c.target->key_pem)), counts);
    // Only in the genuine case does the server echo; otherwise it acts as the browsed site.
    const bool genuine = c.expect_prefix.empty();
    std::optional<ServerSeen> seen;
    // The server runs detached on the same io_context as the client; seen is set only when Serve
    // returns.
    net::co_spawn(
        io, [&]() -> net::awaitable<void> { seen = co_await Serve(acceptor, options, genuine); },
        net::detached);
    auto client = Must(RealityClient::Create(Config(c.client_key)));
    std::optional<Result<std::string>> got = engine::testing::RunCo(
        io, Client(acceptor.local_endpoint().port(), client, payload), std::chrono::seconds(20));
    // Requires the run to have produced a result within the 20-second limit.
    ASSERT_TRUE(got);
    ASSERT_TRUE(seen);  // the browsing task and the server have finished too
    EXPECT_EQ(counts->genuine + counts->target, 1);
    if (genuine) {
      ASSERT_TRUE(*got) << got->error().message();
      // Hashes are compared instead of the 1 MiB strings so a mismatch prints briefly.
      EXPECT_EQ(engine::testing::Sha256(**got), engine::testing::Sha256(payload));
      EXPECT_EQ(counts->genuine, 1);
      continue;
    }
    ASSERT_FALSE(*got);
    // An untrusted real site must fail certificate verification, not give ErrRealityNotGenuine,
    // and the server must have received a bad_certificate alert.
    if (c.target == &untrusted) {
      EXPECT_FALSE(got->error().Is(ErrRealityNotGenuine));
      EXPECT_NE(got->error().message().find("certificate verify failed"), std::string::npos)
          << got->error().message();
      ASSERT_FALSE(seen->handshake);
      EXPECT_TRUE(seen->handshake.error().Is(tls13::ErrAlertReceived));
      EXPECT_NE(seen->handshake.error().message().find("bad_certificate"), std::string::npos)
          << seen->handshake.error().message();
      continue;
    }
    // A trusted real site completes the handshake on the server's side while the client still
    // refuses it.
    EXPECT_TRUE(got->error().Is(ErrRealityNotGenuine)) << got->error().message();
    ASSERT_TRUE(seen->handshake) << seen->handshake.error().message();
    // Nothing but the browser's request reached the site.
    if (c.expect_prefix == "-") {
      EXPECT_EQ(seen->received, "");
    } else {
      EXPECT_TRUE(seen->received.starts_with(c.expect_prefix)) << seen->received;
      // The received bytes end exactly where the request ends, so nothing else (the payload in
      // particular) was sent.
      EXPECT_EQ(RequestEnd(seen->received), seen->received.size());
    }
  }
}

TEST_F(RealityClientTest, CreateErrors) {
  struct Case {
    const char* name;
    RealityClientConfig config;
    const base::ErrorKind* kind;
    std::string message_start;
  };
  const std::string key = key_.public_key_text;
  // A valid key is 43 characters: "=" is an illegal character, and dropping one leaves 42
  // characters, 31 bytes. "abc" is odd and 18 digits exceed 16.
  const Case cases[] = {
      {"padded key", {"localhost", "", key + "=", "", {}}, &ErrBadNodeField, "decode public_key: "},
      {"short key",
       {"localhost", "", key.substr(1), "", {}},
       &ErrBadNodeField,
       "decode public_key: "},
      {"odd short id", {"localhost", "", key, "abc", {}}, &ErrBadNodeField, "decode short_id: "},
      {"long short id",
       {"localhost", "", key, "0123456789abcdef00", {}},
       &ErrBadNodeField,
       "decode short_id: "},
      {"tls 1.2 profile", {"localhost", "360", key, "", {}}, &fingerprint::ErrNoTls13, ""},
      {"unknown profile",
       {"localhost", "chrom", key, "", {}},
       &fingerprint::ErrUnknownFingerprint,
       ""},
      {"no name", {"", "", key, "", {}}, nullptr, "tls: missing server name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RealityClient::Create(c.config);
    ASSERT_FALSE(r);
    // The no-name case has no error kind; only its message is checked.
    if (c.kind != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.kind)) << r.error().message();
    }
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
  }
  // An empty fingerprint and an empty short id are both accepted.
  EXPECT_TRUE(RealityClient::Create({"localhost", "", key, "", {}}));
}

}  // namespace
}  // namespace engine::tls::reality
