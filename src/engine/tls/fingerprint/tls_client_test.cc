// Session resumption of the fingerprinted TLS client against OpenSSL as the server: the server
// accepts our binders (it reports the session reused), tickets are used once, and a ticket the
// server does not know costs only a full handshake.
#include "engine/tls/fingerprint/tls_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/streams.h"
#include "engine/tls/fingerprint/client_hello.h"
#include "testing/recording_tls_server.h"
#include "testing/test_ca.h"

// g++ 12 takes an inlined coroutine frame's own operator delete for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::tls::fingerprint {
namespace {

using testing_support::RecordingTlsServer;

// One request on a fresh connection: the handshake, a request, and the page back (the server's
// tickets come before it). Returns whether the handshake resumed a session.
net::awaitable<Result<bool>> Fetch(const TlsClient& client, std::uint16_t port) {
  // Each call opens a new TCP connection, so every Fetch is a separate handshake that may or may
  // not resume.
  Result<std::unique_ptr<Stream>> raw = co_await engine::testing::ConnectTcp(port);
  if (!raw) co_return raw.error();
  // Handshake13 rather than Handshake, because the result is read through the TLS stream's
  // info().resumed.
  Result<std::unique_ptr<tls13::Tls13Stream>> tls = co_await client.Handshake13(std::move(*raw));
  if (!tls) co_return tls.error();
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  Result<std::size_t> wrote = co_await (*tls)->Write(net::buffer(request));
  if (!wrote) co_return wrote.error();
  std::string got;
  char buf[4096];
  // At most 100 reads while waiting for the page. Tickets come before the page, so once it has
  // arrived the client has had its chance to store them.
  for (int i = 0; i < 100 && got.find(RecordingTlsServer::kPage) == std::string::npos; ++i) {
    Result<std::size_t> n = co_await (*tls)->ReadSome(net::buffer(buf));
    if (!n) co_return n.error();
    got.append(buf, *n);
  }
  (*tls)->Close();
  // Checked after closing, so a connection that ended early shows up as an error rather than as a
  // resumption result.
  if (got.find(RecordingTlsServer::kPage) == std::string::npos) {
    co_return base::Error::Msg("no page");
  }
  co_return (*tls)->info().resumed;
}

class TlsClientResumptionTest : public ::testing::Test {
 protected:
  // A fresh CA and leaf for each test; the client trusts only this CA, through certificate_pem.
  void SetUp() override {
    base::Result<testing_support::TestCa> ca = testing_support::TestCa::Create();
    ASSERT_TRUE(ca.has_value());
    ca_.emplace(std::move(*ca));
    base::Result<testing_support::CertKeyPem> leaf = ca_->Issue();
    ASSERT_TRUE(leaf.has_value());
    leaf_ = *leaf;
  }

  std::unique_ptr<RecordingTlsServer> Server() {
    // The server offers only http/1.1 while the client offers h2 and http/1.1, so the two lists
    // overlap on http/1.1 alone.
    base::Result<std::unique_ptr<RecordingTlsServer>> s =
        RecordingTlsServer::Start({.cert = leaf_, .alpn = {"http/1.1"}});
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }

  std::shared_ptr<const TlsClient> Client(const std::string& fingerprint) {
    // Here the server field only shapes the ticket key; Fetch connects by port, so the address in
    // it is never dialled.
    base::Result<std::shared_ptr<const TlsClient>> c =
        TlsClient::Create({.server_name = "localhost",
                           .alpn = {"h2", "http/1.1"},
                           .certificate_pem = {ca_->cert_pem()},
                           .fingerprint = fingerprint,
                           .server = "127.0.0.1:1"});
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  Result<bool> FetchOnce(const TlsClient& client, std::uint16_t port) {
    std::optional<Result<bool>> r = engine::testing::RunCo(io_, Fetch(client, port));
    // A missing result from RunCo becomes an error, so a stalled fetch fails the assertion instead
    // of passing silently.
    if (!r) return base::Error::Msg("timed out");
    return *r;
  }

  net::io_context io_;
  // Optional because TestCa is created in SetUp, which can fail before it is set.
  std::optional<testing_support::TestCa> ca_;
  testing_support::CertKeyPem leaf_;
};

TEST_F(TlsClientResumptionTest, OpenSslResumesEveryProfileThatCan) {
  for (const char* fingerprint : {"chrome", "firefox", "safari", "edge"}) {
    SCOPED_TRACE(fingerprint);
    // Each profile gets its own server and client, so tickets never cross between iterations.
    std::unique_ptr<RecordingTlsServer> server = Server();
    ASSERT_NE(server, nullptr);
    std::shared_ptr<const TlsClient> client = Client(fingerprint);
    ASSERT_NE(client, nullptr);
    std::vector<bool> ours;
    // The first fetch finds an empty cache and runs a full handshake; the second and third each
    // use a ticket stored by an earlier fetch.
    for (int i = 0; i < 3; ++i) {
      Result<bool> resumed = FetchOnce(*client, server->port());
      ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
      ours.push_back(*resumed);
    }
    EXPECT_EQ(ours, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(server->Resumed(), ours);  // the server checked the binder and took the PSK
    const std::vector<std::vector<std::uint8_t>> hellos = server->ClientHellos();
    ASSERT_EQ(hellos.size(), 3u);
    for (std::size_t i = 0; i < hellos.size(); ++i) {
      base::Result<ParsedClientHello> h = ParseClientHello(hellos[i]);
      ASSERT_TRUE(h.has_value()) << h.error().message();
      // pre_shared_key must be last exactly when resuming: false for hello 0, true for hellos 1
      // and 2, including chrome with its permuted extensions.
      EXPECT_EQ(h->extensions.back().type == kExtPreSharedKey, i > 0) << i;
    }
  }
}

// A ticket issued by one server is handed to a second client and offered to a different server
// that never issued it.
TEST_F(TlsClientResumptionTest, UnknownTicketFallsBackToAFullHandshake) {
  std::unique_ptr<RecordingTlsServer> issuer = Server();
  std::unique_ptr<RecordingTlsServer> other = Server();
  ASSERT_TRUE(issuer != nullptr && other != nullptr);
  std::shared_ptr<const TlsClient> a = Client("chrome");
  std::shared_ptr<const TlsClient> b = Client("chrome");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  ASSERT_TRUE(FetchOnce(*a, issuer->port()).has_value());
  // Taken from a's cache and put into b's by hand, so b's next hello carries a ticket unknown to
  // other.
  std::optional<tls13::SessionTicket> ticket = a->sessions()->Take(a->session_key());
  ASSERT_TRUE(ticket.has_value());
  b->sessions()->Put(b->session_key(), std::move(*ticket));

  Result<bool> resumed = FetchOnce(*b, other->port());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  // other rejected the PSK, yet the fetch still succeeded; that fallback is what this test checks.
  EXPECT_FALSE(*resumed);
  EXPECT_EQ(other->Resumed(), std::vector<bool>{false});
  // The offer was made, and used up.
  base::Result<ParsedClientHello> h = ParseClientHello(other->ClientHellos().at(0));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->extensions.back().type, kExtPreSharedKey);
  // The full handshake brought tickets of the other server's own.
  EXPECT_GT(b->sessions()->Count(b->session_key()), 0u);
}

TEST_F(TlsClientResumptionTest, ResumptionCanBeOff) {
  std::unique_ptr<RecordingTlsServer> server = Server();
  ASSERT_NE(server, nullptr);
  // No server field is set; with resumption off, the constructor returns before building a ticket
  // key.
  base::Result<std::shared_ptr<const TlsClient>> off =
      TlsClient::Create({.server_name = "localhost",
                         .alpn = {},
                         .certificate_pem = {ca_->cert_pem()},
                         .fingerprint = "chrome",
                         .resume_sessions = false});
  ASSERT_TRUE(off.has_value());
  // sessions() shows the null cache directly.
  EXPECT_EQ((*off)->sessions(), nullptr);
  for (int i = 0; i < 2; ++i) {
    Result<bool> resumed = FetchOnce(**off, server->port());
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    EXPECT_FALSE(*resumed);
  }
  // The server agrees that neither hello resumed.
  EXPECT_EQ(server->Resumed(), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace engine::tls::fingerprint
