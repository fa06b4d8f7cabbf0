/*
 * Runs the OpenSSL-based TLS client end to end against an in-process, blocking OpenSSL server on
 * loopback. Each test builds a Client from a ClientConfig and connects a TcpStream through
 * Connect. It then drives the returned stream from a coroutine that RunCo runs on the fixture's
 * io_context; an empty optional means the work did not finish in time. For each connection,
 * TlsServer records the SNI, the chosen ALPN protocol and whether the handshake succeeded, and
 * tests read these through seen(). The fixture points SSL_CERT_FILE and SSL_CERT_DIR at a fresh
 * test CA, so verification against OpenSSL's default paths is exercised without the machine's own
 * roots.
 */
#include "engine/tls/stock/client.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "engine/core/loopback_server.h"
#include "engine/core/tcp_stream.h"
#include "engine/core/timeout.h"
#include "platform/fs/fs.h"
#include "testing/scoped_env.h"
#include "testing/test_ca.h"

namespace engine::tls {
namespace {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing_support::CertKeyPem;
using testing_support::TestCa;

// Unwraps a Result in one expression during setup; a failure becomes an exception, which gtest
// reports as a failed test.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// Runs `work` to completion on `io`, bounded.
template <typename T>
std::optional<T> RunCo(net::io_context& io, net::awaitable<T> work,
                       std::chrono::seconds limit = 30s) {
  // Stays empty when the coroutine has not finished within `limit`, so the callers' ASSERT_TRUE
  // fails instead of the test hanging.
  std::optional<T> out;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { out = co_await std::move(work); }, net::detached);
  // Returns once the io_context runs out of work or the limit passes.
  io.run_for(limit);
  // After run_for stops, the io_context is in the stopped state; restart lets the next RunCo call
  // run it again.
  io.restart();
  return out;
}

// Returns the raw 32-byte digest rather than hex: it is compared byte for byte and prepended to
// replies in DigestAfterEofSession.
std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Makes deterministic bytes from a linear congruential step, so a seed always yields the same
// payload. With seed 7, the first step gives x = 3429651764, x >> 16 = 52332, and its low byte 108
// becomes the first char.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// What the in-process server saw of one handshake.
struct Seen {
  bool handshake_ok = false;
  std::string sni;   // empty when none was sent
  std::string alpn;  // the protocol the server chose
};

// A blocking OpenSSL server on loopback: one thread per connection, `session` runs after a
// successful handshake.
class TlsServer {
 public:
  using Session = std::function<void(SSL*)>;

  // Builds one server context shared by every accepted connection. SSL_CTX_use_certificate and
  // SSL_CTX_use_PrivateKey take their own references, so the local ones are freed right after.
  TlsServer(const CertKeyPem& cert, Session session, std::vector<std::string> alpn = {})
      : alpn_(std::move(alpn)), session_(std::move(session)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    // With an empty list no callback is installed: the server ignores any ALPN offer, and
    // Seen.alpn stays empty.
    if (!alpn_.empty()) SSL_CTX_set_alpn_select_cb(ctx_, &TlsServer::SelectAlpn, this);
    // The loopback server starts last, once ctx_ and the callback are ready, because Serve reads
    // both.
    server_.emplace([this](tcp::socket& s) { Serve(s); });
  }
  ~TlsServer() {
    // Serve uses ctx_, so the server goes before the context is freed.
    server_.reset();
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return server_->port(); }
  // What the server saw of the first `n` handshakes, once it has seen them (bounded wait: the
  // client may finish its side of a handshake before the server does).
  std::vector<Seen> seen(std::size_t n = 1) {
    std::unique_lock lock(mu_);
    // Waits at most 5 seconds; if fewer than `n` entries arrived, the caller's size check fails
    // rather than hanging. All entries are returned, which can be more than `n`.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  // Picks the first of the server's own protocols that the client offered; none is fatal.
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned inlen, void* arg) {
    auto* self = static_cast<TlsServer*>(arg);
    for (const std::string& mine : self->alpn_) {
      // `in` is the client's offer in wire form, each name preceded by its length byte:
      // {"h2","http/1.1"} arrives as 2,'h','2',8,… so `i` visits 0 and then 3. The outer loop
      // walks the server's own list, so the server's preference wins.
      for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == mine) {
          *out = in + i + 1;
          *outlen = in[i];
          return SSL_TLSEXT_ERR_OK;
        }
      }
    }
    // A fatal alert fails the handshake on both sides, which the "spdy/1" case expects.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  void Serve(tcp::socket& s) {
    SSL* ssl = SSL_new(ctx_);
    // The socket BIO that SSL_set_fd creates does not close the descriptor, so the tcp::socket
    // still owns it after SSL_free.
    SSL_set_fd(ssl, s.native_handle());
    Seen seen;
    // The SNI and ALPN are read even after a failed accept, so verification cases can check the
    // SNI of handshakes the client rejected.
    seen.handshake_ok = SSL_accept(ssl) == 1;
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) seen.sni = sni;
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    if (proto != nullptr) seen.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    cv_.notify_all();
    // Only a completed handshake runs the session; a failed one is recorded and released.
    if (seen.handshake_ok) session_(ssl);
    SSL_free(ssl);
    // OpenSSL's error queue is per thread; this leaves nothing queued on the connection thread.
    ERR_clear_error();
  }

  std::vector<std::string> alpn_;
  Session session_;
  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::optional<testing::LoopbackServer> server_;
};

// Echoes each chunk as it arrives; at the client's close_notify answers with its own.
void EchoSession(SSL* ssl) {
  char buf[16384];
  for (;;) {
    const int n = SSL_read(ssl, buf, sizeof(buf));
    // Both the client's close_notify and any error end the loop; the server then answers with its
    // own close_notify.
    if (n <= 0) break;
    if (SSL_write(ssl, buf, n) != n) return;
  }
  // Its close_notify makes the client's ReadSome return 0, which ends ReadAll.
  SSL_shutdown(ssl);
}

// Reads until the client's close_notify, then sends back the SHA-256 of what arrived followed by
// those bytes, and closes its side with close_notify.
void DigestAfterEofSession(SSL* ssl) {
  std::string all;
  char buf[16384];
  for (;;) {
    const int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) {
      // Only a clean close_notify (SSL_ERROR_ZERO_RETURN) earns a reply; on any other end the
      // session returns without shutdown.
      if (SSL_get_error(ssl, n) != SSL_ERROR_ZERO_RETURN) return;
      break;
    }
    all.append(buf, std::size_t(n));
  }
  // The digest comes first, then the echoed bytes; HalfCloseKeepsReading compares the whole
  // string.
  const std::string reply = Sha256(all) + all;
  for (std::size_t off = 0; off < reply.size();) {
    const int n = SSL_write(ssl, reply.data() + off, static_cast<int>(reply.size() - off));
    if (n <= 0) return;
    off += std::size_t(n);
  }
  SSL_shutdown(ssl);
}

net::awaitable<Result<std::unique_ptr<Stream>>> Connect(std::shared_ptr<const Client> client,
                                                        std::uint16_t port) {
  tcp::socket socket(co_await net::this_coro::executor);
  auto [ec] = co_await socket.async_connect(
      tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), kAwaitResult);
  if (ec) co_return SocketError(ec, "connect");
  // The TcpStream passes to Handshake, which owns it on success and closes it on failure.
  co_return co_await client->Handshake(std::make_unique<TcpStream>(std::move(socket)));
}

net::awaitable<Result<std::string>> ReadAll(Stream& s) {
  std::string all;
  // The buffer is smaller than one 16 KiB record, so a full record takes more than one ReadSome.
  std::vector<char> buf(10000);
  for (;;) {
    Result<std::size_t> n = co_await s.ReadSome(net::buffer(buf));
    if (!n) co_return n.error();
    // ReadSome returns 0 only after the peer's close_notify; a bare TCP end surfaces as
    // ErrUnexpectedEof through the error branch.
    if (*n == 0) co_return all;
    all.append(buf.data(), *n);
  }
}

ClientConfig Config(std::string name, std::vector<std::string> alpn = {},
                    std::vector<std::string> roots = {},
                    std::chrono::steady_clock::duration timeout = 15s) {
  ClientConfig c;
  c.server_name = std::move(name);
  c.alpn = std::move(alpn);
  c.certificate_pem = std::move(roots);
  c.handshake_timeout = timeout;
  return c;
}

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = Must(TestCa::Create());
    dir_ = Must(platform::fs::TempDir::Create("veln-tls-"));
    // The system roots are replaced by the test root, so the default path is exercised too.
    ASSERT_TRUE(ca_->WriteCertFile(dir_.Path("roots.pem")));
    // Set before any Client::Create, because Create loads the default verify paths when it builds
    // the context.
    env_.Set("SSL_CERT_FILE", dir_.Path("roots.pem"));
    env_.Set("SSL_CERT_DIR", dir_.path());
    leaf_ = Must(ca_->Issue());
  }

  std::shared_ptr<const Client> NewClient(ClientConfig config) {
    return Must(Client::Create(std::move(config)));
  }

  net::io_context io_;
  std::optional<TestCa> ca_;
  platform::fs::TempDir dir_;
  testing_support::ScopedEnv env_;
  CertKeyPem leaf_;
};

// Both directions at once, as the relay drives a stream: a writer and a reader pending together.
TEST_F(TlsClientTest, BulkDataBothWaysAtOnce) {
  TlsServer server(leaf_, EchoSession);
  auto client = NewClient(Config("localhost"));
  // 4 << 20 = 4194304 bytes: 59 writes of 70001 bytes plus a last write of 64245.
  const std::string payload = Pattern(4 << 20, 7);
  auto session = [&]() -> net::awaitable<Result<std::string>> {
    using namespace net::experimental::awaitable_operators;
    Result<std::unique_ptr<Stream>> s = co_await Connect(client, server.port());
    if (!s) co_return s.error();
    Stream& stream = **s;
    auto writer = [&]() -> net::awaitable<Result<void>> {
      // Uneven pieces, so records and writes do not line up.
      for (std::size_t off = 0; off < payload.size();) {
        // 70001 = 4 × 16384 + 4465, so each Write ends in a short record, and record boundaries
        // drift against the writes.
        const std::size_t n = std::min<std::size_t>(70001, payload.size() - off);
        Result<std::size_t> w = co_await stream.Write(net::buffer(payload.data() + off, n));
        if (!w) co_return w.error();
        off += n;
      }
      // The close_notify makes the echo server answer with its own, which ends the concurrent
      // ReadAll.
      co_return co_await stream.ShutdownWrite();
    };
    // Runs the writer and the reader concurrently on the same stream and waits for both, so a
    // Write and a ReadSome are pending together.
    auto [w, r] = co_await (writer() && ReadAll(stream));
    // A writer failure is reported first; otherwise the reader's Result, success or error, is
    // returned.
    if (!w) co_return w.error();
    co_return r;
  };
  std::optional<Result<std::string>> echoed = RunCo(io_, session());
  ASSERT_TRUE(echoed);
  ASSERT_TRUE(*echoed) << echoed->error().message();
  EXPECT_EQ((**echoed).size(), payload.size());
  EXPECT_EQ(Sha256((**echoed)), Sha256(payload));
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].sni, "localhost");
}

// After our close_notify the server still sends a whole reply, and the stream reads it to the
// server's own close_notify.
TEST_F(TlsClientTest, HalfCloseKeepsReading) {
  TlsServer server(leaf_, DigestAfterEofSession);
  auto client = NewClient(Config("localhost"));
  const std::string payload = Pattern(1 << 20, 3);
  auto session = [&]() -> net::awaitable<Result<std::string>> {
    Result<std::unique_ptr<Stream>> s = co_await Connect(client, server.port());
    if (!s) co_return s.error();
    // One Write of 1 MiB, which TlsStream sends as 64 records of 16384 bytes.
    Result<std::size_t> w = co_await (*s)->Write(net::buffer(payload));
    if (!w) co_return w.error();
    Result<void> shut = co_await (*s)->ShutdownWrite();
    if (!shut) co_return shut.error();
    // Must fail because close_notify was already sent; a success is turned into an error.
    Result<std::size_t> after = co_await (*s)->Write(net::buffer(payload.data(), 1));
    if (after) co_return Error::Msg("write after shutdown succeeded");
    co_return co_await ReadAll(**s);
  };
  std::optional<Result<std::string>> reply = RunCo(io_, session());
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error().message();
  EXPECT_EQ((**reply), Sha256(payload) + payload);
}

// A reply and the server's close_notify arrive together while the server keeps the socket
// open: the end of stream taken in with the data must not leave WaitReadable waiting for a socket
// that stays silent (the relay waits for readability before every read).
TEST_F(TlsClientTest, EndOfStreamArrivingWithDataIsSeenWithoutTheSocket) {
  TlsServer server(leaf_, [](SSL* ssl) {
    // "reply" and the close_notify go out back to back, so the client takes both from the socket
    // at once.
    SSL_write(ssl, "reply", 5);
    SSL_shutdown(ssl);
    char byte = 0;
    (void)SSL_read(ssl, &byte, 1);  // holds the socket open until the client goes
  });
  auto client = NewClient(Config("localhost"));
  auto session = [&]() -> net::awaitable<Result<std::string>> {
    Result<std::unique_ptr<Stream>> s = co_await Connect(client, server.port());
    if (!s) co_return s.error();
    std::string got;
    char buf[64];
    // Bounded to ten rounds, so a stream that never reports its end fails with "no end of stream"
    // instead of looping.
    for (int i = 0; i < 10; ++i) {
      // If WaitReadable waits on the silent socket rather than seeing the end already taken in,
      // this 5-second bound turns that wait into an error.
      Result<void> ready = co_await WithTimeout((*s)->WaitReadable(), std::chrono::seconds(5),
                                                "wait readable");
      if (!ready) co_return ready.error();
      Result<std::size_t> n = co_await (*s)->ReadSome(net::buffer(buf));
      if (!n) co_return n.error();
      if (*n == 0) co_return got;
      got.append(buf, *n);
    }
    co_return Error::Msg("no end of stream");
  };
  std::optional<Result<std::string>> got = RunCo(io_, session());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ(**got, "reply");
}

// A connection cut without close_notify is not a clean end of stream.
TEST_F(TlsClientTest, TruncationIsAnError) {
  TlsServer server(leaf_, [](SSL* ssl) {
    SSL_write(ssl, "partial", 7);
    // Returning without SSL_shutdown: the socket closes without close_notify.
  });
  auto client = NewClient(Config("localhost"));
  auto session = [&]() -> net::awaitable<Result<std::string>> {
    Result<std::unique_ptr<Stream>> s = co_await Connect(client, server.port());
    if (!s) co_return s.error();
    co_return co_await ReadAll(**s);
  };
  std::optional<Result<std::string>> got = RunCo(io_, session());
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // The server's socket closes without close_notify after "partial"; the read must end in
  // ErrUnexpectedEof, not a clean zero.
  EXPECT_TRUE(got->error().Is(ErrUnexpectedEof)) << got->error().message();
}

struct VerifyCase {
  const char* label;
  testing_support::LeafOptions leaf;
  std::string server_name;
  // kSystem trusts the fixture's CA through the default paths; kPinRoot pins that CA while the
  // default roots hold only the other root; kPinLeaf pins the leaf itself; kPinOtherRoot pins only
  // an unrelated root; kSystemIsOtherRoot leaves the default roots holding only the unrelated
  // root.
  enum Roots { kSystem, kPinRoot, kPinLeaf, kPinOtherRoot, kSystemIsOtherRoot } roots;
  const char* error;  // nullptr: the handshake succeeds
  const char* sni;    // what the server should see when it gets that far
};

TEST_F(TlsClientTest, Verification) {
  using Leaf = testing_support::LeafOptions;
  const std::vector<VerifyCase> cases = {
      {"system roots", Leaf{}, "localhost", VerifyCase::kSystem, nullptr, "localhost"},
      {"ip literal", Leaf{}, "127.0.0.1", VerifyCase::kSystem, nullptr, ""},
      {"pinned root without system roots", Leaf{}, "localhost", VerifyCase::kPinRoot, nullptr,
       "localhost"},
      {"pinned leaf", Leaf{}, "localhost", VerifyCase::kPinLeaf, nullptr, "localhost"},
      {"wrong name", Leaf{.dns_names = {"other.test"}, .ip_addresses = {}}, "localhost",
       VerifyCase::kSystem, "tls handshake: certificate verify failed: hostname mismatch",
       "localhost"},
      {"wrong ip", Leaf{}, "127.0.0.2", VerifyCase::kSystem,
       "tls handshake: certificate verify failed: IP address mismatch", ""},
      {"pinned name still checked", Leaf{.dns_names = {"other.test"}, .ip_addresses = {}},
       "localhost", VerifyCase::kPinLeaf,
       "tls handshake: certificate verify failed: hostname mismatch", "localhost"},
      {"untrusted issuer", Leaf{}, "localhost", VerifyCase::kSystemIsOtherRoot,
       "tls handshake: certificate verify failed: unable to get local issuer certificate",
       "localhost"},
      {"expired", Leaf{.expired = true}, "localhost", VerifyCase::kSystem,
       "tls handshake: certificate verify failed: certificate has expired", "localhost"},
      {"pinned mismatch", Leaf{}, "localhost", VerifyCase::kPinOtherRoot,
       "tls handshake: certificate verify failed: unable to get local issuer certificate",
       "localhost"},
  };
  // The unrelated root is created once and written to other.pem for the cases that swap it in.
  TestCa other = Must(TestCa::Create("another root"));
  ASSERT_TRUE(other.WriteCertFile(dir_.Path("other.pem")));
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.label);
    const CertKeyPem leaf = Must(ca_->Issue(c.leaf));
    // A fresh server per case, so seen() holds only this case's handshake.
    TlsServer server(leaf, [](SSL* ssl) {
      SSL_write(ssl, "hello", 5);
      SSL_shutdown(ssl);
    });
    ClientConfig config = Config(c.server_name);
    testing_support::ScopedEnv env;
    switch (c.roots) {
      case VerifyCase::kSystem:
        break;
      case VerifyCase::kPinRoot:
        env.Set("SSL_CERT_FILE", dir_.Path("other.pem"));
        config.certificate_pem = {ca_->cert_pem()};
        break;
      case VerifyCase::kPinLeaf:
        config.certificate_pem = {leaf.cert_pem};
        break;
      case VerifyCase::kPinOtherRoot:
        config.certificate_pem = {other.cert_pem()};
        break;
      case VerifyCase::kSystemIsOtherRoot:
        // Set before NewClient, because the roots are read in Create.
        env.Set("SSL_CERT_FILE", dir_.Path("other.pem"));
        break;
    }
    auto client = NewClient(config);
    auto session = [&]() -> net::awaitable<Result<std::string>> {
      Result<std::unique_ptr<Stream>> s = co_await Connect(client, server.port());
      if (!s) co_return s.error();
      co_return co_await ReadAll(**s);
    };
    std::optional<Result<std::string>> got = RunCo(io_, session());
    ASSERT_TRUE(got);
    if (c.error == nullptr) {
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_EQ((**got), "hello");
    } else {
      ASSERT_FALSE(*got);
      // The exact text: SslCallError names the verify result, and the handshake wraps it with "tls
      // handshake: ".
      EXPECT_EQ(got->error().message(), c.error);
    }
    // An IP literal is never sent as SNI.
    const std::vector<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    // Even rejected handshakes reach the server's accept: the client sends its ClientHello before
    // it verifies anything.
    EXPECT_EQ(seen[0].sni, c.sni);
  }
}

TEST_F(TlsClientTest, AlpnAndSni) {
  // Preference order on the server is http/1.1 first, then h2.
  TlsServer server(leaf_, [](SSL* ssl) { SSL_shutdown(ssl); }, {"http/1.1", "h2"});
  struct Case {
    std::vector<std::string> offer;
    bool ok;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {{"h2", "http/1.1"}, true, "http/1.1"},  // the server's preference wins
      {{"h2"}, true, "h2"},
      {{"spdy/1"}, false, ""},  // nothing in common: the server refuses
      {{}, true, ""},           // nothing offered: no ALPN at all
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A new client per case, because ALPN is fixed in Create.
    auto client = NewClient(Config("localhost", cases[i].offer));
    std::optional<Result<std::unique_ptr<Stream>>> s = RunCo(io_, Connect(client, server.port()));
    ASSERT_TRUE(s);
    EXPECT_EQ(bool(*s), cases[i].ok) << (*s ? "" : s->error().message());
    // One server serves every case, so its entries accumulate; entry `i` is this case's.
    const std::vector<Seen> seen = server.seen(i + 1);
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().alpn, cases[i].chosen);
    EXPECT_EQ(seen.back().sni, "localhost");
  }
}

TEST_F(TlsClientTest, HandshakeDeadline) {
  // Accepts and never answers.
  testing::LoopbackServer silent([](tcp::socket& s) {
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(net::buffer(buf), ec);
  });
  // A 300 ms handshake timeout against a server that reads and never answers.
  auto client = NewClient(Config("localhost", {}, {}, 300ms));
  const auto start = std::chrono::steady_clock::now();
  std::optional<Result<std::unique_ptr<Stream>>> s = RunCo(io_, Connect(client, silent.port()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s);
  ASSERT_FALSE(*s);
  EXPECT_TRUE(s->error().Is(ErrTimeout));
  EXPECT_EQ(s->error().message(), "tls handshake: i/o timeout");
  EXPECT_GE(elapsed, 300ms);
  // The upper bound shows the deadline fired well before RunCo's 30-second limit.
  EXPECT_LT(elapsed, 5s);
}

TEST_F(TlsClientTest, CreateErrors) {
  // Valid PEM armour around bytes that do not parse as a certificate.
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    ClientConfig config;
    std::string prefix;
  };
  // "no pem here" has no start line at all; garbage fails differently, even after a good
  // certificate; an empty ALPN name is rejected by AlpnWire.
  const std::vector<Case> cases = {
      {Config("a.test", {}, {"no pem here"}), "parse certificate: no certificate found"},
      {Config("a.test", {}, {garbage}), "parse certificate: "},
      {Config("a.test", {}, {ca_->cert_pem() + "\n" + garbage}), "parse certificate: "},
      {Config(""), "tls: missing server name"},
      {Config("a.test", {""}), "invalid alpn protocol: "},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<const Client>> r = Client::Create(c.config);
    ASSERT_FALSE(r) << c.prefix;
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  // A PEM split over several list entries is joined back together.
  std::vector<std::string> lines;
  std::string line;
  // Splits on '\n' and drops the newlines; Create joins the entries back with '\n', so the result
  // must parse again.
  for (char ch : ca_->cert_pem()) {
    if (ch == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  EXPECT_TRUE(Client::Create(Config("a.test", {}, lines)));
}

}  // namespace
}  // namespace engine::tls
