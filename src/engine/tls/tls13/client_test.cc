/*
 * Checks the TLS 1.3 client against a real OpenSSL server on loopback, and against raw socket
 * handlers that send canned bytes. Each test starts an OpenSslServer or LoopbackServer with a
 * per-connection callback, then builds a hello and verifier with Hello and Params. Connect does a
 * TCP connect followed by Handshake, and the coroutine is run to completion on the fixture's
 * io_context by RunCo. Results are then compared with expected data or exact error messages, and
 * with what the server recorded in Seen. Server threads hand their Seen records to the test thread
 * through a mutex-guarded vector and a condition variable.
 */
#include "engine/tls/tls13/client.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/loopback_server.h"
#include "engine/core/testing/streams.h"
#include "engine/tls/tls13/alert.h"
#include "engine/tls/tls13/testing/test_hello.h"
#include "platform/fs/fs.h"
#include "testing/scoped_env.h"
#include "testing/test_ca.h"

namespace engine::tls13 {
namespace {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using engine::testing::ConnectTcp;
using engine::testing::Pattern;
using engine::testing::ReadAll;
using engine::testing::RunCo;
using engine::testing::Sha256;
using testing_support::CertKeyPem;
using testing_support::TestCa;

// Unwraps a Result or throws with its message, so a failed setup step ends the test instead of
// needing its own assertion.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

struct ServerConfig {
  // OpenSSL list syntax, handed unchanged to SSL_CTX_set_ciphersuites; the default names the same
  // three suites the client supports, so each one can be negotiated.
  std::string ciphersuites =
      "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
      "TLS_CHACHA20_POLY1305_SHA256";
  // Deliberately lacks X25519MLKEM768; RefusedNegotiations narrows it to P-256 alone to force a
  // HelloRetryRequest.
  std::string groups = "X25519:P-256";
  // When empty, no ALPN callback is installed, so the server never selects a protocol.
  std::vector<std::string> alpn;  // the server's protocols, in preference order
  // RefusedNegotiations lowers this to TLS1_2_VERSION to get a server that cannot speak TLS 1.3.
  int max_version = TLS1_3_VERSION;
};

// What the OpenSSL server saw of one connection.
struct Seen {
  bool handshake_ok = false;
  std::string sni;
  std::string alpn;
  std::string error;  // OpenSSL's reason when the handshake failed
};

// A blocking OpenSSL server on loopback: one thread per connection; `session` runs after a
// successful handshake.
class OpenSslServer {
 public:
  using Session = std::function<void(SSL*)>;

  // Loads the PEM certificate and key through memory BIOs. The context takes its own references,
  // so x and k are released right after being installed.
  OpenSslServer(const CertKeyPem& cert, Session session, ServerConfig config = {})
      : config_(std::move(config)), session_(std::move(session)) {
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
    SSL_CTX_set_max_proto_version(ctx_, config_.max_version);
    SSL_CTX_set_ciphersuites(ctx_, config_.ciphersuites.c_str());
    SSL_CTX_set1_groups_list(ctx_, config_.groups.c_str());
    // Every connection gets two NewSessionTicket messages after the handshake, so each test also
    // checks that the client reads past them while no on_ticket is set.
    SSL_CTX_set_num_tickets(ctx_, 2);  // tickets the client must read past
    if (!config_.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx_, &OpenSslServer::SelectAlpn, this);
    // Started last, because a connection may arrive and call Serve, which uses ctx_, as soon as
    // the server is listening.
    server_.emplace([this](tcp::socket& s) { Serve(s); });
  }
  // Resets server_ before freeing ctx_, since connection threads call SSL_new(ctx_) in Serve.
  ~OpenSslServer() {
    server_.reset();
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return server_->port(); }
  // The first `n` connections, once seen (bounded wait).
  std::vector<Seen> seen(std::size_t n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  // Applies the server's preference. The outer loop walks the server's list and the inner loop
  // walks the client's wire list, where each entry is a length byte followed by that many name
  // bytes. Example: the client offers h2 then http/1.1, and the server lists http/1.1 then h2. The
  // inner index steps 0, then 3 (1 + 2), and finds http/1.1 at offset 3. *out then points into
  // `in` itself.
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned inlen, void* arg) {
    auto* self = static_cast<OpenSslServer*>(arg);
    for (const std::string& mine : self->config_.alpn) {
      for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == mine) {
          *out = in + i + 1;
          *outlen = in[i];
          return SSL_TLSEXT_ERR_OK;
        }
      }
    }
    // NOACK lets the handshake go on without ALPN and without an alert, which the Alpn test's
    // "nothing in common" case depends on.
    return SSL_TLSEXT_ERR_NOACK;
  }

  // Runs on the connection's own thread with blocking OpenSSL I/O on the socket's fd. A Seen
  // record is kept even for a failed handshake, so tests can read why OpenSSL refused, for example
  // the client's alert.
  void Serve(tcp::socket& s) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, s.native_handle());
    Seen seen;
    // Clearing first ensures ERR_peek_error reports this accept's failure, not an error left over
    // on this thread.
    ERR_clear_error();
    seen.handshake_ok = SSL_accept(ssl) == 1;
    if (!seen.handshake_ok) {
      const char* reason = ERR_reason_error_string(ERR_peek_error());
      seen.error = reason != nullptr ? reason : "";
    }
    // SNI and ALPN are read whether or not the handshake succeeded; both stay empty when absent.
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.sni = sni;
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    if (proto != nullptr) seen.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    cv_.notify_all();
    // The session callback runs only after a successful handshake; the SSL object is freed either
    // way.
    if (seen.handshake_ok) session_(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }

  ServerConfig config_;
  Session session_;
  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::optional<engine::testing::LoopbackServer> server_;
};

// Echoes until the client's close_notify, then answers with its own.
void EchoSession(SSL* ssl) {
  char buf[16384];
  for (;;) {
    const int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) break;
    // An echo that writes fewer bytes than were read ends the session without close_notify.
    if (SSL_write(ssl, buf, n) != n) return;
  }
  SSL_shutdown(ssl);
}

// With close_notify false, nothing marks the end of data at the TLS level. That is how
// CloseNotifyEndsTheStreamAndACutIsAnError produces a cut connection.
void WriteAndClose(SSL* ssl, const std::string& data, bool close_notify) {
  SSL_write(ssl, data.data(), static_cast<int>(data.size()));
  if (close_notify) SSL_shutdown(ssl);
}

// (Default arguments would be built inside the coroutines that call this, where g++ 12 cannot
// place an initializer list.)
testing::TestHelloOptions Hello(std::vector<std::uint16_t> groups, std::vector<std::string> alpn) {
  // Every hello names localhost, the name the test leaf is issued for and the name SystemRoots
  // checks by default.
  testing::TestHelloOptions o;
  o.server_name = "localhost";
  o.groups = std::move(groups);
  o.alpn = std::move(alpn);
  return o;
}
testing::TestHelloOptions Hello() { return Hello({kGroupX25519}, {}); }
testing::TestHelloOptions Hello(std::vector<std::uint16_t> groups) {
  return Hello(std::move(groups), {});
}

// Turns the options into real hello bytes through BuildTestHello; Must throws if they cannot be
// built.
HandshakeParams Params(testing::TestHelloOptions hello, ChainVerifier verify) {
  HandshakeParams p;
  p.hello = Must(testing::BuildTestHello(hello));
  p.verify_chain = std::move(verify);
  return p;
}

// A TCP connect failure is returned as is, without the "tls handshake:" prefix that Handshake puts
// on its own errors.
net::awaitable<Result<std::unique_ptr<Tls13Stream>>> Connect(std::uint16_t port,
                                                             HandshakeParams params) {
  Result<std::unique_ptr<Stream>> raw = co_await ConnectTcp(port);
  if (!raw) co_return raw.error();
  co_return co_await Handshake(std::move(*raw), std::move(params));
}

// Writes `payload` while reading everything back, as the relay drives a stream.
net::awaitable<Result<std::string>> EchoBothWays(Stream& stream, const std::string& payload) {
  using namespace net::experimental::awaitable_operators;
  // Writing and reading run concurrently because the echo server blocks on SSL_write while we
  // write. With megabyte payloads, writing everything before reading could fill both socket
  // buffers and stall both sides.
  auto [w, r] =
      co_await (engine::testing::WriteAllThenShutdown(stream, payload) && ReadAll(stream));
  // The read result is returned only if the write side, including its shutdown, succeeded.
  if (!w) co_return w.error();
  co_return r;
}

class Tls13ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test root is written to a temp file and set as SSL_CERT_FILE, so verifiers built without
    // pins trust leaves issued by ca_.
    ca_ = Must(TestCa::Create());
    dir_ = Must(platform::fs::TempDir::Create("veln-tls13-"));
    // The system roots are the test root, so the default path is exercised too.
    ASSERT_TRUE(ca_->WriteCertFile(dir_.Path("roots.pem")));
    env_.Set("SSL_CERT_FILE", dir_.Path("roots.pem"));
    env_.Set("SSL_CERT_DIR", dir_.path());
    // The default leaf, reused by tests that need no special certificate.
    leaf_ = Must(ca_->Issue());
  }

  // Passes an empty pin list, so the verifier falls back to the system roots from SSL_CERT_FILE
  // and SSL_CERT_DIR.
  ChainVerifier SystemRoots(std::string name = "localhost") {
    return Must(MakeWebPkiVerifier(std::move(name), {}));
  }

  net::io_context io_;
  std::optional<TestCa> ca_;
  platform::fs::TempDir dir_;
  testing_support::ScopedEnv env_;
  CertKeyPem leaf_;
};

// Three suites times two groups gives six cases. Each case gets a fresh server limited to that one
// suite, and a hello offering just that one group, so both negotiated values are forced.
TEST_F(Tls13ClientTest, EverySuiteAndGroupCarriesBulkDataBothWays) {
  struct Case {
    const char* suite_name;
    std::uint16_t suite;
    std::uint16_t group;
  };
  const Case cases[] = {
      {"TLS_AES_128_GCM_SHA256", 0x1301, kGroupX25519},
      {"TLS_AES_128_GCM_SHA256", 0x1301, kGroupSecp256r1},
      {"TLS_AES_256_GCM_SHA384", 0x1302, kGroupX25519},
      {"TLS_AES_256_GCM_SHA384", 0x1302, kGroupSecp256r1},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, kGroupX25519},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, kGroupSecp256r1},
  };
  // 3 << 20 is 3145728 bytes, about 192 full 16 KiB records in each direction, so sequence numbers
  // advance well past the handshake.
  const std::string payload = Pattern(3 << 20, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suite_name) + " group " + std::to_string(c.group));
    ServerConfig config;
    config.ciphersuites = c.suite_name;
    OpenSslServer server(leaf_, EchoSession, config);
    const testing::TestHelloOptions hello = Hello({c.group});
    // Captures by reference; this is valid because RunCo finishes the coroutine before the loop
    // iteration ends.
    auto session = [&]() -> net::awaitable<Result<std::pair<HandshakeInfo, std::string>>> {
      Result<std::unique_ptr<Tls13Stream>> s =
          co_await Connect(server.port(), Params(hello, SystemRoots()));
      if (!s) co_return s.error();
      Result<std::string> echoed = co_await EchoBothWays(**s, payload);
      if (!echoed) co_return echoed.error();
      co_return std::pair((*s)->info(), std::move(*echoed));
    };
    auto got = RunCo(io_, session());
    // The first assertion checks the value RunCo returned; the second checks the coroutine's own
    // Result.
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ((*got)->first.cipher_suite, c.suite);
    EXPECT_EQ((*got)->first.group, c.group);
    // The recorded ServerHello is a handshake message, so its first byte is the handshake type, 2.
    EXPECT_EQ((*got)->first.server_hello.at(0), 2);
    EXPECT_EQ((*got)->second.size(), payload.size());
    EXPECT_EQ(Sha256((*got)->second), Sha256(payload));
    EXPECT_EQ(server.seen().at(0).sni, "localhost");
  }
}

// Every kind of server key OpenSSL signs CertificateVerify with: ECDSA on each curve, RSA-PSS and
// Ed25519, each decoded from the certificate and checked against the transcript.
TEST_F(Tls13ClientTest, EveryServerKeyKindSignsTheHandshake) {
  using testing_support::LeafKey;
  // Five leaf key types, each issued by the test CA. The client offers only X25519 for key
  // exchange, because the signature algorithm is chosen independently of the key share.
  const std::pair<const char*, LeafKey> cases[] = {
      {"P-256", LeafKey::kP256},       {"P-384", LeafKey::kP384},      {"P-521", LeafKey::kP521},
      {"RSA-2048", LeafKey::kRsa2048}, {"Ed25519", LeafKey::kEd25519},
  };
  // 100 << 10 is 102400 bytes, enough for several records after the CertificateVerify check.
  const std::string payload = Pattern(100 << 10, 5);
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    testing_support::LeafOptions options;
    options.key = key;
    OpenSslServer server(Must(ca_->Issue(options)), EchoSession);
    auto session = [&]() -> net::awaitable<Result<std::string>> {
      Result<std::unique_ptr<Tls13Stream>> s =
          co_await Connect(server.port(), Params(Hello(), SystemRoots()));
      if (!s) co_return s.error();
      co_return co_await EchoBothWays(**s, payload);
    };
    auto got = RunCo(io_, session());
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ(Sha256(**got), Sha256(payload));
  }
}

// Ciphertext that arrives a byte (or a few) at a time: records and handshake messages split at
// every point.
TEST_F(Tls13ClientTest, RecordsSplitAtEveryPoint) {
  // One server serves all three connections, one thread each.
  OpenSslServer server(leaf_, EchoSession);
  const std::string payload = Pattern(50000, 5);
  // A 1-byte chunk splits every record header and handshake message. 7 splits them at odd offsets,
  // and 4096 splits only larger records.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(chunk);
    auto session = [&]() -> net::awaitable<Result<std::string>> {
      Result<std::unique_ptr<Stream>> raw = co_await ConnectTcp(server.port());
      if (!raw) co_return raw.error();
      Result<std::unique_ptr<Tls13Stream>> s = co_await Handshake(
          std::make_unique<engine::testing::TrickleStream>(std::move(*raw), chunk),
          Params(Hello(), SystemRoots()));
      if (!s) co_return s.error();
      co_return co_await EchoBothWays(**s, payload);
    };
    auto got = RunCo(io_, session());
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ(**got, payload);
  }
}

TEST_F(Tls13ClientTest, Alpn) {
  struct Case {
    std::vector<std::string> server, offer;
    std::string chosen;
  };
  // The first case shows the server's order overriding the client's, as SelectAlpn implements. The
  // last shows NOACK leaving the handshake intact.
  const Case cases[] = {
      {{"http/1.1", "h2"}, {"h2", "http/1.1"}, "http/1.1"},  // the server's preference wins
      {{"h2"}, {}, ""},                                      // nothing offered
      {{}, {"h2"}, ""},                                      // the server selects none
      {{"spdy/1"}, {"h2"}, ""},                              // nothing in common, no alert
  };
  for (const Case& c : cases) {
    ServerConfig config;
    config.alpn = c.server;
    // The session writes a byte and close_notify; the test only checks negotiated values and drops
    // the stream at the end of the iteration.
    OpenSslServer server(
        leaf_, [](SSL* ssl) { WriteAndClose(ssl, "x", true); }, config);
    auto got =
        RunCo(io_, Connect(server.port(), Params(Hello({kGroupX25519}, c.offer), SystemRoots())));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ((**got)->info().alpn, c.chosen);
    EXPECT_EQ(server.seen().at(0).alpn, c.chosen);
  }
}

TEST_F(Tls13ClientTest, Verification) {
  using Leaf = testing_support::LeafOptions;
  // A second, unrelated root, written to other.pem so cases can swap it in as the system roots or
  // pin it.
  TestCa other = Must(TestCa::Create("another root"));
  ASSERT_TRUE(other.WriteCertFile(dir_.Path("other.pem")));
  // A self-signed server certificate, pinned as itself.
  testing::PkeyPtr self_key = Must(testing::GenerateKey("p256"));
  const testing::SelfSigned self = Must(testing::MakeSelfSigned(self_key.get()));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, self_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* key_data = nullptr;
  // BIO_get_mem_data returns a pointer into the BIO's buffer, so the key is copied into a string
  // before BIO_free.
  const long key_len = BIO_get_mem_data(bio, &key_data);
  const CertKeyPem self_pem{self.pem, std::string(key_data, std::size_t(key_len))};
  BIO_free(bio);

  struct Case {
    const char* label;
    std::optional<CertKeyPem> cert;  // nullopt: a fresh leaf of the test root with `leaf`
    Leaf leaf;
    std::string name;
    // kPinRoot makes other.pem the system roots but pins the test root, so success comes from the
    // pin alone. kPinOther leaves the system roots trusting the leaf but pins the other root, and
    // its failure shows that pins replace the system roots.
    enum Roots { kSystem, kPinRoot, kPinLeaf, kPinOther, kSystemIsOther } roots;
    const char* error;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {"system roots", {}, Leaf{}, "localhost", Case::kSystem, nullptr},
      {"ip literal", {}, Leaf{}, "127.0.0.1", Case::kSystem, nullptr},
      {"pinned root only", {}, Leaf{}, "localhost", Case::kPinRoot, nullptr},
      {"pinned leaf", {}, Leaf{}, "localhost", Case::kPinLeaf, nullptr},
      {"pinned self-signed", self_pem, Leaf{}, "localhost", Case::kPinLeaf, nullptr},
      {"wrong name",
       {},
       Leaf{.dns_names = {"other.test"}, .ip_addresses = {}},
       "localhost",
       Case::kSystem,
       "tls handshake: certificate verify failed: hostname mismatch"},
      {"wrong ip",
       {},
       Leaf{},
       "127.0.0.2",
       Case::kSystem,
       "tls handshake: certificate verify failed: IP address mismatch"},
      {"untrusted issuer",
       {},
       Leaf{},
       "localhost",
       Case::kSystemIsOther,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"expired",
       {},
       Leaf{.expired = true},
       "localhost",
       Case::kSystem,
       "tls handshake: certificate verify failed: certificate has expired"},
      {"pinned mismatch",
       {},
       Leaf{},
       "localhost",
       Case::kPinOther,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"self-signed not pinned", self_pem, Leaf{}, "localhost", Case::kSystem,
       "tls handshake: certificate verify failed: self-signed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh leaf is issued per case unless the case brings its own certificate.
    const CertKeyPem cert = c.cert ? *c.cert : Must(ca_->Issue(c.leaf));
    OpenSslServer server(cert, [](SSL* ssl) { WriteAndClose(ssl, "hello", true); });
    // Holds this case's environment overrides, on top of the fixture's, for this iteration only.
    testing_support::ScopedEnv env;
    std::vector<std::string> pins;
    switch (c.roots) {
      case Case::kSystem:
        break;
      case Case::kPinRoot:
        env.Set("SSL_CERT_FILE", dir_.Path("other.pem"));
        pins = {ca_->cert_pem()};
        break;
      case Case::kPinLeaf:
        pins = {cert.cert_pem};
        break;
      case Case::kPinOther:
        pins = {other.cert_pem()};
        break;
      case Case::kSystemIsOther:
        env.Set("SSL_CERT_FILE", dir_.Path("other.pem"));
        break;
    }
    ChainVerifier verify = Must(MakeWebPkiVerifier(c.name, pins));
    auto session = [&]() -> net::awaitable<Result<std::string>> {
      Result<std::unique_ptr<Tls13Stream>> s =
          co_await Connect(server.port(), Params(Hello(), verify));
      if (!s) co_return s.error();
      co_return co_await ReadAll(**s);
    };
    auto got = RunCo(io_, session());
    ASSERT_TRUE(got);
    if (c.error == nullptr) {
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_EQ(**got, "hello");
    } else {
      ASSERT_FALSE(*got);
      // The exact message is compared, "tls handshake:" prefix included, because the handshake
      // wraps the verifier's error.
      EXPECT_EQ(got->error().message(), c.error);
      // The server learns why: our bad_certificate alert.
      EXPECT_FALSE(server.seen().at(0).handshake_ok);
      // The server's failure reason shows that a refused chain is reported with a bad_certificate
      // alert, not just a closed socket.
      EXPECT_EQ(server.seen().at(0).error, "sslv3 alert bad certificate");
    }
  }
}

TEST_F(Tls13ClientTest, VerifierCreateErrors) {
  // A well-formed PEM frame whose content does not parse as a certificate.
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::vector<std::string> pem;
    std::string prefix;
  };
  const Case cases[] = {
      {"a.test", {"no pem here"}, "parse certificate: no certificate found"},
      {"a.test", {garbage}, "parse certificate: "},
      {"a.test", {ca_->cert_pem() + "\n" + garbage}, "parse certificate: "},
      {"", {}, "tls: missing server name"},
  };
  for (const Case& c : cases) {
    Result<ChainVerifier> r = MakeWebPkiVerifier(c.name, c.pem);
    ASSERT_FALSE(r) << c.prefix;
    // rfind(prefix, 0) == 0 is a starts-with check, since OpenSSL's wording after "parse
    // certificate: " can vary.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
}

// The server updates its keys and asks us to update ours: data keeps flowing both ways.
TEST_F(Tls13ClientTest, ServerKeyUpdate) {
  // Reading "hello" first means the handshake is done before the first KeyUpdate is sent. Each
  // round sends KeyUpdate with update_requested, writes "after", and then echoes whatever the
  // client sends next.
  OpenSslServer server(leaf_, [](SSL* ssl) {
    char buf[64];
    if (SSL_read(ssl, buf, 5) != 5) return;
    for (int i = 0; i < 3; ++i) {
      SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      if (SSL_write(ssl, "after", 5) != 5) return;
      // Our KeyUpdate arrives with the next data, under the new key.
      const int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) return;
      SSL_write(ssl, buf, n);
    }
    SSL_shutdown(ssl);
  });
  auto session = [&]() -> net::awaitable<Result<std::string>> {
    Result<std::unique_ptr<Tls13Stream>> s =
        co_await Connect(server.port(), Params(Hello(), SystemRoots()));
    if (!s) co_return s.error();
    Stream& stream = **s;
    std::string got;
    char buf[64];
    if (auto w = co_await stream.Write(net::buffer("hello", 5)); !w) co_return w.error();
    for (int i = 0; i < 3; ++i) {
      // want is fixed when the round starts, so each round reads at least five new bytes. Example:
      // with 10 bytes already held, it reads until 15. ReadSome may return more, and the next
      // round builds on that.
      for (std::size_t want = got.size() + 5; got.size() < want;) {
        Result<std::size_t> n = co_await stream.ReadSome(net::buffer(buf));
        if (!n) co_return n.error();
        // A read of zero means the stream ended before this round's bytes arrived.
        if (*n == 0) co_return Error::Msg("early end");
        got.append(buf, *n);
      }
      const std::string ping = "ping" + std::to_string(i);
      if (auto w = co_await stream.Write(net::buffer(ping)); !w) co_return w.error();
    }
    // The rest runs up to the server's close_notify. Because the server writes in a fixed order,
    // the 30-byte total is the same however ReadSome split it.
    Result<std::string> rest = co_await ReadAll(stream);
    if (!rest) co_return rest.error();
    co_return got + *rest;
  };
  auto got = RunCo(io_, session());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ(**got, "afterping0afterping1afterping2");
}

TEST_F(Tls13ClientTest, CloseNotifyEndsTheStreamAndACutIsAnError) {
  // The same server script runs with and without close_notify, so the only difference is how the
  // stream ends.
  for (bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify);
    OpenSslServer server(leaf_, [&](SSL* ssl) { WriteAndClose(ssl, "partial", close_notify); });
    auto session = [&]() -> net::awaitable<Result<std::string>> {
      Result<std::unique_ptr<Tls13Stream>> s =
          co_await Connect(server.port(), Params(Hello(), SystemRoots()));
      if (!s) co_return s.error();
      co_return co_await ReadAll(**s);
    };
    auto got = RunCo(io_, session());
    ASSERT_TRUE(got);
    if (close_notify) {
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_EQ(**got, "partial");
    } else {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(got->error().Is(ErrUnexpectedEof));
      // After the handshake, errors carry the "tls read:" prefix instead of "tls handshake:".
      EXPECT_EQ(got->error().message(), "tls read: unexpected end of stream");
    }
  }
}

// Answers that are not a TLS 1.3 server's: each fails with a message that says what happened.
TEST_F(Tls13ClientTest, BadServerAnswers) {
  using Handler = engine::testing::LoopbackServer::Handler;
  // Reads once to take the client's hello, writes the canned bytes, and half-closes. It then keeps
  // reading until the client closes, so the client receives all the bytes followed by a clean end
  // of stream.
  auto answer = [](std::string bytes) -> Handler {
    return [bytes](tcp::socket& s) {
      char buf[4096];
      boost::system::error_code ec;
      s.read_some(net::buffer(buf), ec);
      boost::asio::write(s, net::buffer(bytes), ec);
      s.shutdown(tcp::socket::shutdown_send, ec);
      while (!ec) s.read_some(net::buffer(buf), ec);
    };
  };
  struct Case {
    const char* label;
    Handler handler;
    std::string error;
    // nullptr means only the message is checked.
    const base::ErrorKind* kind;
  };
  const std::vector<Case> cases = {
      {"http", answer("HTTP/1.1 400 Bad Request\r\n\r\n"),
       "tls handshake: the server's answer is not TLS (record header 72 84 84)", nullptr},
      {"closed", answer(""), "tls handshake: unexpected end of stream", &ErrUnexpectedEof},
      {"cut header", answer(std::string("\x16\x03\x03\x00", 4)),
       "tls handshake: unexpected end of stream", &ErrUnexpectedEof},
      {"cut hello", answer(std::string("\x16\x03\x03\x00\x40\x02\x00\x00\x3c\x03\x03", 11)),
       "tls handshake: unexpected end of stream", &ErrUnexpectedEof},
      {"alert", answer(std::string("\x15\x03\x03\x00\x02\x02\x28", 7)),
       "tls handshake: remote error: handshake_failure (40)", &ErrAlertReceived},
      {"oversized record", answer(std::string("\x16\x03\x03\x48\x01", 5)),
       "tls handshake: record of 18433 bytes exceeds the limit", nullptr},
      {"not a server hello", answer(std::string("\x16\x03\x03\x00\x04\x0b\x00\x00\x00", 9)),
       "tls handshake: expected a server hello", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    engine::testing::LoopbackServer server(c.handler);
    auto got = RunCo(io_, Connect(server.port(), Params(Hello(), SystemRoots())));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message(), c.error);
    if (c.kind != nullptr) {
      EXPECT_TRUE(got->error().Is(*c.kind));
    }
  }
}

// Servers that want what this client does not do: TLS 1.2 only, or a HelloRetryRequest.
TEST_F(Tls13ClientTest, RefusedNegotiations) {
  struct Case {
    const char* label;
    ServerConfig config;
    testing::TestHelloOptions hello;
    std::string error;
  };
  ServerConfig tls12;
  tls12.max_version = TLS1_2_VERSION;
  ServerConfig p256_only;
  p256_only.groups = "P-256";
  testing::TestHelloOptions with_tls12_suite = Hello();
  with_tls12_suite.cipher_suites = {0x1301, 0xc02b};
  with_tls12_suite.offer_tls12 = true;
  // With offer_tls12 and a second suite, OpenSSL capped at TLS 1.2 can complete its own
  // ServerHello, which the client then refuses by version.
  with_tls12_suite.groups_without_share = {kGroupSecp256r1};  // the certificate's curve
  testing::TestHelloOptions p256_without_share = Hello();
  // Listing P-256 without a key share lets the P-256-only server ask for one with a
  // HelloRetryRequest, which this client refuses.
  p256_without_share.groups_without_share = {kGroupSecp256r1};
  const std::vector<Case> cases = {
      {"tls 1.2 server", tls12, with_tls12_suite,
       "tls handshake: server does not support TLS 1.3 (it chose version 0x0303)"},
      {"hello retry", p256_only, p256_without_share,
       "tls handshake: server asked for another key share (HelloRetryRequest for group 0x0017); "
       "this client sends its key shares up front, for the groups servers pick, and does not "
       "retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpenSslServer server(leaf_, EchoSession, c.config);
    auto got = RunCo(io_, Connect(server.port(), Params(c.hello, SystemRoots())));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    // The server's own failure reason is printed when the message differs, to show which side
    // stopped first.
    EXPECT_EQ(got->error().message(), c.error) << server.seen().at(0).error;
  }
}

TEST_F(Tls13ClientTest, HandshakeDeadline) {
  // Reads forever and never answers, so only the handshake deadline can end the attempt.
  engine::testing::LoopbackServer silent([](tcp::socket& s) {
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(net::buffer(buf), ec);
  });
  HandshakeParams params = Params(Hello(), SystemRoots());
  // Short enough to keep the test quick. The error must carry ErrTimeout, not the end-of-stream
  // kind.
  params.timeout = 300ms;
  auto got = RunCo(io_, Connect(silent.port(), std::move(params)));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(ErrTimeout));
  EXPECT_EQ(got->error().message(), "tls handshake: i/o timeout");
}

}  // namespace
}  // namespace engine::tls13
