/*
 * Tests DialOrigin against a local HTTPS server whose leaf is expired and names only
 * elsewhere.example, so any dial that succeeds with SNI shop.veln can only have passed on the key
 * comparison. The fixture issues that leaf from a test authority, records its SPKI digest and
 * serves a fixed body on a loopback port. The cases cover acceptance by one matching digest among
 * several, refusal with ErrKeyMismatch when only other keys (including the issuer's) are pinned,
 * the empty pin set that never dials, and the handshake and TCP failures that become
 * ErrUnreachable. A last test checks how originAddr picks between an override, the source's
 * AddrFor and the name plus ":443".
 */
#include "altls/dial/origin.h"

#include <atomic>

#include <gtest/gtest.h>

#include "testing/https_server.h"
#include "testing/spki_digest.h"
#include "testing/tcp_server.h"
#include "testing/test_ca.h"

namespace altls {
namespace {

using testing_support::HttpsServer;
using testing_support::TestCa;

// The pin digest of the certificate in `pem`.
std::string DigestOfPem(const std::string& pem) {
  // A digest that cannot be computed fails the test here and is also handed back, so callers keep
  // running and fail later on a mismatch.
  base::Result<std::string> digest = testing_support::SpkiSha256Hex(pem);
  EXPECT_TRUE(digest) << digest.error().message();
  return digest ? *digest : std::string();
}

PinSet Pins(std::vector<std::string> digests) {
  PinSet p;
  p.Digests = std::move(digests);
  return p;
}

// Each test gets a fresh authority, leaf and server, so Requests() counts only that test's
// traffic.
class OriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = TestCa::Create();
    ASSERT_TRUE(ca);
    ca_ = std::make_unique<TestCa>(std::move(*ca));
    testing_support::LeafOptions opts;
    opts.expired = true;                     // dates play no part
    opts.dns_names = {"elsewhere.example"};  // nor do names
    auto leaf = ca_->Issue(opts);
    ASSERT_TRUE(leaf);
    leaf_digest_ = DigestOfPem(leaf->cert_pem);
    auto server = HttpsServer::Start(*leaf, [](const testing_support::Incoming&) {
      return testing_support::Reply{200, {}, "hello from the origin"};
    });
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    // The server listens on an ephemeral loopback port, so the address is built from the port it
    // reports.
    addr_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<HttpsServer> server_;
  std::string leaf_digest_;
  std::string addr_;
};

// The set holds a digest that matches nothing (64 repeated characters) before the leaf's digest;
// the dial succeeds because any one match is enough, whatever the leaf's dates and names say.
TEST_F(OriginTest, AcceptsAPinnedKeyWhateverTheCertificateSays) {
  const Context ctx = Context{}.WithTimeout(std::chrono::seconds(5));
  base::Result<std::unique_ptr<OriginConn>> conn =
      DialOrigin(ctx, {}, addr_, "shop.veln", Pins({std::string(64, '0'), leaf_digest_}));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->PeerDigest(), leaf_digest_);
  // "Connection: close" makes the server end the stream after its reply, so Read returns 0 and
  // ends the loop; the 100-read cap stops a server that never closes.
  const std::string request = "GET / HTTP/1.1\r\nHost: shop.veln\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE((*conn)->Write(
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), ctx));
  std::string response;
  std::uint8_t buf[4096];
  for (int i = 0; i < 100; ++i) {
    base::Result<std::size_t> n = (*conn)->Read(buf, ctx);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    response.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_NE(response.find("hello from the origin"), std::string::npos) << response;
  // The one request written above is the only one the server saw.
  ASSERT_EQ(server_->Requests().size(), 1u);
}

// Pinning the issuer's key does not help: only the leaf's own key is compared, so both cases must
// fail the same way.
TEST_F(OriginTest, RefusesKeysThatAreNotPinned) {
  const std::string root_digest = DigestOfPem(ca_->cert_pem());
  const std::string other = std::string(64, 'e');
  struct Case {
    std::string what;
    PinSet pins;
  } cases[] = {
      {"an unrelated key", Pins({other, std::string(64, 'f')})},
      {"the issuer's key only", Pins({root_digest})},
  };
  for (const Case& c : cases) {
    base::Result<std::unique_ptr<OriginConn>> conn =
        DialOrigin(Context{}.WithTimeout(std::chrono::seconds(5)), {}, addr_, "shop.veln", c.pins);
    ASSERT_FALSE(conn) << c.what;
    EXPECT_TRUE(conn.error().Is(ErrKeyMismatch)) << conn.error().message();
    // The key check's error is returned as it is, not wrapped in the generic unreachable kind that
    // dial failures get.
    EXPECT_FALSE(conn.error().Is(ErrUnreachable)) << "passed on unwrapped";
    // The message lists the presented leaf digest and then the whole pin set as PinSet::String
    // renders it.
    EXPECT_EQ(conn.error().message(), std::string(ErrKeyMismatch.text) + " (presented " +
                                          leaf_digest_ + ", pinned " + c.pins.String() + ")");
  }
  // The refused handshakes never got far enough for an HTTP request to reach the server.
  EXPECT_TRUE(server_->Requests().empty());
}

// The counting dialer forwards to the system dialer, so it both proves DialOrigin uses the given
// dialer and shows the empty set is refused before any dial.
TEST_F(OriginTest, EmptySetDialsNothing) {
  std::atomic<int> dials{0};
  const Dialer counting = [&dials](const Context& ctx, std::string_view network,
                                   std::string_view address) {
    ++dials;
    return SystemDialer()(ctx, network, address);
  };
  base::Result<std::unique_ptr<OriginConn>> conn =
      DialOrigin({}, counting, addr_, "shop.veln", PinSet{});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrNoPin));
  // The empty-set error carries no extra text beyond the kind's own.
  EXPECT_EQ(conn.error().message(), ErrNoPin.text);
  EXPECT_EQ(dials.load(), 0);
  // The given dialer is the one used.
  ASSERT_TRUE(DialOrigin({}, counting, addr_, "shop.veln", Pins({leaf_digest_})));
  // One successful dial with a real pin calls the dialer exactly once.
  EXPECT_EQ(dials.load(), 1);
}

// Three failures that all surface as ErrUnreachable: a peer that never answers, a peer that
// answers with non-TLS bytes, and a closed port.
TEST(Origin, UnreachableSites) {
  const PinSet pins = Pins({std::string(64, 'a')});
  // Accepts TCP and never answers the handshake: the caller's deadline ends it.
  auto silent =
      testing_support::TcpServer::Start([](int fd) { testing_support::ReadExactly(fd, 1 << 16); });
  ASSERT_TRUE(silent);
  // With a 300 ms deadline the timing bounds check that the caller's deadline, not the 15-second
  // default, ended the handshake.
  const Clock::time_point start = Clock::now();
  base::Result<std::unique_ptr<OriginConn>> conn =
      DialOrigin(Context{}.WithTimeout(std::chrono::milliseconds(300)), {}, (*silent)->Addr(),
                 "shop.veln", pins);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrUnreachable));
  EXPECT_EQ(conn.error().message(),
            std::string(ErrUnreachable.text) + ": tls handshake: i/o timeout");
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));

  // Answers with bytes that are not TLS.
  auto garbage = testing_support::TcpServer::Start(
      [](int fd) { testing_support::WriteAllTo(fd, "HTTP/1.1 400 Bad Request\r\n\r\n"); });
  ASSERT_TRUE(garbage);
  conn = DialOrigin(Context{}.WithTimeout(std::chrono::seconds(5)), {}, (*garbage)->Addr(),
                    "shop.veln", pins);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrUnreachable)) << conn.error().message();

  // Nothing listens.
  const std::string closed_addr = (*garbage)->Addr();
  (*garbage)->Stop();
  conn = DialOrigin(Context{}.WithTimeout(std::chrono::seconds(5)), {}, closed_addr, "shop.veln",
                    pins);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrUnreachable));
  // A refused TCP connection fails in the dial step, so its message starts with the dial prefix
  // rather than the handshake one.
  EXPECT_TRUE(conn.error().message().starts_with(std::string(ErrUnreachable.text) + ": dial tcp "))
      << conn.error().message();
  (*silent)->Stop();
}

// A source that offers pins but no AddrFor, so originAddr must fall back to the name itself.
struct PinsOnly : PinSource {
  base::Result<PinSet> PinsFor(const Context&, std::string_view) override { return PinSet{}; }
};
struct PinsAndAddr : PinSource, AddrSource {
  base::Result<PinSet> PinsFor(const Context&, std::string_view) override { return PinSet{}; }
  base::Result<std::string> AddrFor(const Context&, std::string_view name) override {
    // The error for "bad.veln" lets the test check that a source's failure is passed on unchanged.
    if (name == "bad.veln") return base::Error(ErrResolverUnavailable);
    return "10.0.0.7:443";
  }
};

TEST(Origin, ChoosesTheAddress) {
  PinsOnly pins_only;
  PinsAndAddr with_addr;
  const AddrOverride override_ok = [](const Context&,
                                      std::string_view) -> base::Result<std::string> {
    return std::string("127.0.0.1:8443");
  };
  const AddrOverride override_bad = [](const Context&,
                                       std::string_view) -> base::Result<std::string> {
    return base::Error::Msg("no route");
  };
  // The name's case is kept as given; only ":443" is appended.
  EXPECT_EQ(*originAddr({}, {}, &pins_only, "Shop.veln"), "Shop.veln:443");
  EXPECT_EQ(*originAddr({}, {}, &with_addr, "shop.veln"), "10.0.0.7:443");
  EXPECT_EQ(*originAddr({}, override_ok, &with_addr, "shop.veln"), "127.0.0.1:8443");
  // An override's failure is wrapped as ErrUnreachable with the override's own message after the
  // kind's text.
  base::Result<std::string> bad = originAddr({}, override_bad, &with_addr, "shop.veln");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), std::string(ErrUnreachable.text) + ": no route");
  // The source's AddrFor is used here because no override is set, and its error comes back
  // unwrapped.
  bad = originAddr({}, {}, &with_addr, "bad.veln");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), ErrResolverUnavailable.text) << "passed on unchanged";
}

}  // namespace
}  // namespace altls
