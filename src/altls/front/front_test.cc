/*
 * Tests TLSFront end to end through a loopback listener. The fixture starts an HTTPS origin with a
 * leaf for another name, fills FixedPins with a right pin for shop.veln, a wrong one for
 * fake.veln, empty sets for bare.veln and bare.example and the origin's address, and records
 * OnVerified and OnError reports under a mutex. Serve runs the front's accept loop on a thread;
 * Trusted adds a local authority for the "veln" zone and a bridge, which switches covered names to
 * termination. Passthrough is driven by DialOrigin through a dialer that always reaches the front,
 * termination by Browse, an OpenSSL client that trusts the local root. TearDown closes the
 * listener and waits for the handler threads.
 */
#include "altls/front/front.h"

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include "altls/bridge/diagnosis.h"
#include "altls/dial/origin.h"
#include "platform/fs/fs.h"
#include "testing/fixed_pins.h"
#include "testing/https_server.h"
#include "testing/spki_digest.h"
#include "testing/test_ca.h"

namespace altls {
namespace {

using testing_support::HttpsServer;
using testing_support::Incoming;
using testing_support::Reply;

using testing_support::FixedPins;

// A view over the string's bytes; it must not outlive `s`.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sends a request that closes the connection and returns everything the peer sent back.
std::string Fetch(OriginConn& conn, const std::string& host) {
  // The whole exchange shares one 10-second deadline; the loop stops at the first error or end of
  // stream and returns what arrived so far.
  const Context ctx = Context{}.WithTimeout(std::chrono::seconds(10));
  const std::string req = "GET /page HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (!conn.Write(Bytes(req), ctx)) return "(write failed)";
  std::string out;
  std::uint8_t buf[8192];
  for (int i = 0; i < 1000; ++i) {
    base::Result<std::size_t> n = conn.Read(buf, ctx);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// What a browser that trusts `root` sees on a terminated connection.
struct BrowserView {
  // `verify` stays -1 and the other fields empty when the handshake fails.
  bool handshake = false;
  long verify = -1;
  std::string alpn;
  std::string leaf_der;
  std::string response;
};

// A nonzero max_version caps the client's protocol version; the security level is lowered so
// OpenSSL is still willing to offer such an old version.
BrowserView Browse(std::uint16_t port, const std::string& host, X509* root,
                   int max_version = 0) {
  BrowserView view;
  base::Result<Conn> conn =
      platform::socks5::DialTCP("127.0.0.1:" + std::to_string(port),
                                std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!conn) return view;
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  if (max_version != 0) {
    SSL_CTX_set_security_level(tls, 0);
    SSL_CTX_set_max_proto_version(tls, max_version);
  }
  // With SSL_VERIFY_NONE the handshake goes on whatever the chain is, but OpenSSL still records
  // the verification result, which the test reads after the handshake.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(tls), root);
  SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
  // The client offers h2 before http/1.1, so an "http/1.1" answer shows the front chose it over
  // h2.
  static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(tls, kAlpn, sizeof(kAlpn) - 1);
  SSL* ssl = SSL_new(tls);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  // The host name check makes X509_V_OK mean both the chain to `root` and the leaf's name were
  // accepted.
  SSL_set1_host(ssl, host.c_str());
  SSL_set_fd(ssl, conn->get());
  // The receive timeout keeps SSL_read from blocking forever on a front that never answers.
  timeval tv{5, 0};
  ::setsockopt(conn->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (SSL_connect(ssl) == 1) {
    view.handshake = true;
    view.verify = SSL_get_verify_result(ssl);
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    view.alpn.assign(reinterpret_cast<const char*>(proto), len);
    X509* leaf = SSL_get0_peer_certificate(ssl);
    unsigned char* der = nullptr;
    const int n = i2d_X509(leaf, &der);
    view.leaf_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    const std::string req =
        "GET /page HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[8192];
    for (int i = 0; i < 1000; ++i) {
      const int r = SSL_read(ssl, buf, sizeof(buf));
      if (r <= 0) break;
      view.response.append(buf, static_cast<std::size_t>(r));
    }
  }
  // Leftover errors on this thread's queue would otherwise reach later OpenSSL calls.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(tls);
  return view;
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing_support::TestCa::Create();
    ASSERT_TRUE(ca);
    auto leaf = ca->Issue({.dns_names = {"elsewhere.example"}});
    ASSERT_TRUE(leaf);
    auto digest = testing_support::SpkiSha256Hex(leaf->cert_pem);
    ASSERT_TRUE(digest);
    origin_digest_ = *digest;
    auto server = HttpsServer::Start(*leaf, [](const Incoming& in) {
      return Reply{200, {{"Content-Type", "text/plain"}}, "origin page " + in.target};
    });
    ASSERT_TRUE(server);
    origin_ = std::move(*server);
    pins_ = std::make_shared<FixedPins>();
    pins_->addr = "127.0.0.1:" + std::to_string(origin_->port());
    // bare.veln falls in the "veln" zone that Trusted sets up and bare.example does not, so the
    // two empty sets test both sides of the coverage check.
    PinSet good, wrong;
    good.Digests = {origin_digest_};
    wrong.Digests = {std::string(64, 'b')};
    pins_->pins = {{"shop.veln", good}, {"fake.veln", wrong}, {"bare.veln", PinSet{}},
                   {"bare.example", PinSet{}}};
    front_ = std::make_shared<TLSFront>();
    front_->Pins = pins_;
    front_->OnVerified = [this](const std::string& host, const PinSet&) {
      std::lock_guard lock(mu_);
      verified_.push_back(host);
    };
    // Errors arrive on connection threads, so the list is guarded by mu_ like verified_.
    front_->OnError = [this](const std::string& host, const base::Error& err) {
      std::lock_guard lock(mu_);
      errors_.emplace_back(host, err);
    };
  }

  // Closing the listener makes Accept fail so Serve returns and the thread can be joined; handler
  // threads are waited for separately.
  void TearDown() override {
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
    // Connection threads still at work when the process exits would leave OpenSSL's state of
    // theirs behind.
    if (front_) {
      EXPECT_TRUE(front_->WaitIdle(std::chrono::seconds(10)));
    }
  }

  void Serve() {
    auto ln = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(ln);
    listener_ = std::move(*ln);
    // Serve's returned error, which ends the thread once the listener closes, is not examined.
    serving_ = std::thread([this] { front_->Serve(*listener_); });
  }

  // Must run before Serve so no connection is handled before the authority and bridge are set.
  void Trusted() {
    auto dir = platform::fs::TempDir::Create("veln-front-");
    ASSERT_TRUE(dir);
    state_ = std::make_unique<platform::fs::TempDir>(std::move(*dir));
    auto ca = OpenLocalCA(state_->path(), {"veln"});
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = std::make_shared<LocalCA>(std::move(*ca));
    front_->CA = ca_;
    auto bridge = std::make_shared<Bridge>();
    bridge->Pins = pins_;
    bridge->OnError = front_->OnError;
    front_->Bridge = bridge;
  }

  // A dialer that reaches the front whatever address it is asked for.
  Dialer ToFront() const {
    const std::string addr = "127.0.0.1:" + std::to_string(listener_->port());
    return [addr](const Context& ctx, std::string_view net, std::string_view) {
      return SystemDialer()(ctx, net, addr);
    };
  }

  // The errors reported so far, waiting briefly for the first one.
  std::vector<std::pair<std::string, base::Error>> Errors() {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu_);
        if (!errors_.empty()) return errors_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  std::shared_ptr<FixedPins> pins_;
  std::unique_ptr<HttpsServer> origin_;
  std::string origin_digest_;
  std::shared_ptr<TLSFront> front_;
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
  std::unique_ptr<platform::fs::TempDir> state_;
  std::shared_ptr<LocalCA> ca_;
  std::mutex mu_;
  std::vector<std::string> verified_;
  std::vector<std::pair<std::string, base::Error>> errors_;
};

// The SNI is sent in mixed case while the verified report is expected in lower case.
TEST_F(FrontTest, PassthroughRunsTheBrowsersTlsEndToEnd) {
  Serve();
  PinSet origin_key;
  origin_key.Digests = {origin_digest_};
  // The "browser" accepts only the origin's own key: the front answers nothing itself.
  auto conn = DialOrigin(Context{}.WithTimeout(std::chrono::seconds(10)), ToFront(),
                         "unused:443", "Shop.Veln", origin_key);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_NE(Fetch(**conn, "shop.veln").find("origin page /page"), std::string::npos);
  std::lock_guard lock(mu_);
  EXPECT_EQ(verified_, std::vector<std::string>{"shop.veln"});
  EXPECT_TRUE(errors_.empty());
}

// In every case the browser only sees its own handshake fail (ErrUnreachable) while the front
// reports exactly one error with the host and kind listed here.
TEST_F(FrontTest, RefusalsSendTheBrowserNothing) {
  struct Case {
    std::string sni;
    std::string host;  // as reported
    const base::ErrorKind* kind;
    std::string text;
  } cases[] = {
      {"fake.veln", "fake.veln", &ErrKeyMismatch, "presented " + origin_digest_},
      {"bare.veln", "bare.veln", &ErrNoPin, std::string(ErrNoPin.text) + ": bare.veln"},
      {"nowhere.veln", "nowhere.veln", &ErrNameNotResolved, "nowhere.veln"},
      {"127.0.0.1", "", &ErrNoPin, "the connection carried no server name"},  // no SNI sent
  };
  Serve();
  PinSet any;
  any.Digests = {origin_digest_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni);
    {
      std::lock_guard lock(mu_);
      errors_.clear();
    }
    // The browser pins the real origin key, so even fake.veln would be accepted if the front
    // relayed at all.
    auto conn = DialOrigin(Context{}.WithTimeout(std::chrono::seconds(10)), ToFront(),
                           "unused:443", c.sni, any);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().Is(ErrUnreachable)) << conn.error().message();
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, c.host);
    EXPECT_TRUE(errors[0].second.Is(*c.kind)) << errors[0].second.message();
    EXPECT_NE(errors[0].second.message().find(c.text), std::string::npos)
        << errors[0].second.message();
  }
  // Refused connections never reach the origin with a request, and none of them is reported as
  // verified.
  EXPECT_TRUE(origin_->Requests().empty());
  EXPECT_TRUE(verified_.empty());
}

// A 300 ms handshake timeout keeps the silent and open-ended cases short.
TEST_F(FrontTest, BadHellosCostALogLineAndTheTimeout) {
  front_->HandshakeTimeout = std::chrono::milliseconds(300);
  Serve();
  struct Case {
    std::string what;
    std::string bytes;
    bool close_after;
    std::string reason;
  } cases[] = {
      {"plain http", "GET / HTTP/1.1\r\nHost: shop.veln\r\n\r\n", false, "not a TLS client hello"},
      {"silence", "", false, "i/o timeout"},
      {"a truncated record", std::string("\x16\x03\x01\x02\x00\x01", 6), true, "EOF"},
      {"a truncated record left open", std::string("\x16\x03\x01\x02\x00\x01", 6), false,
       "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu_);
      errors_.clear();
    }
    // A raw TCP client sends exactly the case's bytes instead of a TLS handshake.
    auto conn = platform::socks5::DialTCP("127.0.0.1:" + std::to_string(listener_->port()),
                                          std::chrono::steady_clock::now() +
                                              std::chrono::seconds(5));
    ASSERT_TRUE(conn);
    ASSERT_EQ(::send(conn->get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    // Half-closing makes the front's read hit end of stream, which is reported as EOF rather than
    // a timeout.
    if (c.close_after) ::shutdown(conn->get(), SHUT_WR);
    char byte;
    timeval tv{5, 0};
    ::setsockopt(conn->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // A return of 0 means the front closed the connection without writing a single byte.
    EXPECT_EQ(::recv(conn->get(), &byte, 1, 0), 0) << "the front answered";
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "");
    EXPECT_TRUE(errors[0].second.Is(ErrNoPin));
    EXPECT_EQ(errors[0].second.message(), std::string(ErrNoPin.text) +
                                              ": could not read the TLS client hello: " +
                                              c.reason);
  }
}

// Checks the whole trusted path: verified chain and name, http/1.1 chosen, the origin's page
// relayed by the bridge, leaf reuse, and how names without pins are treated inside and outside the
// zone.
TEST_F(FrontTest, TrustedModeTerminatesWithALeafOfTheLocalAuthority) {
  Trusted();
  Serve();
  const BrowserView first = Browse(listener_->port(), "shop.veln", ca_->root_cert());
  ASSERT_TRUE(first.handshake);
  EXPECT_EQ(first.verify, X509_V_OK);
  EXPECT_EQ(first.alpn, "http/1.1");
  EXPECT_NE(first.response.find("origin page /page"), std::string::npos) << first.response;
  // The same leaf serves the next connection.
  const BrowserView second = Browse(listener_->port(), "shop.veln", ca_->root_cert());
  // Identical DER shows the second handshake used the cached leaf rather than a newly issued one.
  EXPECT_EQ(second.leaf_der, first.leaf_der);
  // A covered name without pins is still terminated; the bridge explains per request.
  const BrowserView bare = Browse(listener_->port(), "bare.veln", ca_->root_cert());
  ASSERT_TRUE(bare.handshake);
  EXPECT_NE(bare.response.find("502 Bad Gateway"), std::string::npos);
  EXPECT_NE(bare.response.find("No key fingerprint published for this name"), std::string::npos);
  // A name the authority does not cover with no pins is refused before any answer.
  const BrowserView outside = Browse(listener_->port(), "bare.example", ca_->root_cert());
  EXPECT_FALSE(outside.handshake);
}

TEST_F(FrontTest, TrustedModeRefusesOldTls) {
  Trusted();
  Serve();
  // Capping the client at TLS 1.1 falls below the front's TLS 1.2 minimum, so the handshake fails
  // and is reported as a refusal for the SNI host.
  const BrowserView old = Browse(listener_->port(), "shop.veln", ca_->root_cert(), TLS1_1_VERSION);
  EXPECT_FALSE(old.handshake);
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "shop.veln");
  EXPECT_NE(errors[0].second.message().find("the browser refused our certificate for shop.veln"),
            std::string::npos);
}

// Worked through: a.veln plus 511 more hosts fill the cache to 512 entries; a.veln then comes from
// the cache as the same object; the 513th host clears the cache first, so the next a.veln is
// issued anew.
TEST(FrontCerts, CacheIsBoundedAndEmptiedWhenFull) {
  auto dir = platform::fs::TempDir::Create("veln-front-");
  ASSERT_TRUE(dir);
  auto ca = OpenLocalCA(dir->path(), {"veln"});
  ASSERT_TRUE(ca);
  auto front = std::make_shared<TLSFront>();
  front->CA = std::make_shared<LocalCA>(std::move(*ca));
  // An empty host is refused before the cache or the authority is consulted.
  EXPECT_FALSE(front->certFor(""));
  auto first = front->certFor("a.veln");
  ASSERT_TRUE(first);
  for (std::size_t i = 1; i < kMaxCachedLeaves; ++i) {
    ASSERT_TRUE(front->certFor("n" + std::to_string(i) + ".veln"));
  }
  auto again = front->certFor("a.veln");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  ASSERT_TRUE(front->certFor("the-513th.veln"));  // empties the cache first
  auto fresh = front->certFor("a.veln");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), first->get());
  // A host outside the authority's zones fails in issuing, and that error is returned as it is.
  EXPECT_TRUE(front->certFor("outside.example").error().Is(ErrOutsideZones));
}

}  // namespace
}  // namespace altls
