/*
 * Tests the tunnel check against real local peers instead of fakes: an in-process SOCKS5 proxy
 * built from the engine's mixed inbound and direct outbound, a raw-socket HTTP origin whose status
 * and body size come from the request path, a listener that never speaks, a port with nothing on
 * it, and an HTTPS server signed by a test CA that is trusted through SSL_CERT_FILE. Each test
 * runs Check or CheckThrough and compares the verdict's code, texts, status and error message, so
 * these strings are pinned here. The fixtures start their own threads in their constructors and
 * stop them in their destructors.
 */
#include "tunnelcheck/tunnelcheck.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/inbound/mixed/mixed.h"
#include "engine/outbound/direct/direct.h"
#include "platform/fs/fs.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/test_ca.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tunnelcheck {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpsServer;
using testing_support::Incoming;
using testing_support::Reply;

// A real local SOCKS5 proxy: the engine's mixed inbound on 127.0.0.1 (port chosen by the
// system), every connection sent out by the direct outbound.
class LocalProxy {
 public:
  // The work guard keeps io_.run() from returning on the proxy threads while there is no pending
  // work. It is built from io_ in the initializer list, which is only valid because io_ is
  // declared before work_.
  LocalProxy() : work_(io_.get_executor()) {
    engine::inbound::MixedOptions options;
    // Every accepted SOCKS or HTTP-proxy session is connected straight to its requested
    // destination through direct_. The peek function is ignored. The lambda captures this, so
    // direct_ must outlive the inbound; it does, because direct_ is declared before inbound_ and
    // is therefore destroyed after it.
    engine::ConnectFunc connect = [this](const engine::Metadata& meta, engine::PeekFunc) {
      return direct_.Dial(meta.destination);
    };
    auto inbound = engine::inbound::MixedInbound::Listen(io_.get_executor(), options, connect);
    EXPECT_TRUE(inbound) << inbound.error().message();
    inbound_ = std::move(*inbound);
    inbound_->Start();
    // Two threads run the same io_context, so sessions of separate checks can be served at the
    // same time.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Teardown order matters. Close stops accepting, and dropping the guard lets run() return once
  // sessions finish. The loop waits at most 200 × 10 ms = 2 s for active sessions before stop()
  // cuts off whatever remains, and only then are the threads joined.
  ~LocalProxy() {
    inbound_->Close();
    work_.reset();
    // Sessions end on their own strands shortly after Close; wait a bounded time for them.
    for (int i = 0; i < 200 && inbound_->active_sessions() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }

  // The port is the one the system picked, since the options leave the listen port unset.
  std::string address() const {
    return "127.0.0.1:" + std::to_string(inbound_->local_endpoint().port());
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  engine::outbound::DirectOutbound direct_{"direct"};
  std::unique_ptr<engine::inbound::MixedInbound> inbound_;
  std::vector<std::thread> threads_;
};

// A listening socket on 127.0.0.1 that never accepts: the kernel completes connections, and
// nothing is ever said on them.
class MuteListener {
 public:
  // The zero-initialised address has port 0, so bind gets a free loopback port from the kernel,
  // and getsockname reads back which one. With a backlog of 8, the kernel finishes TCP handshakes
  // without any accept(), so a client sees a connected socket that stays silent.
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~MuteListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, read back, released).
std::uint16_t ClosedPort() {
  // The listener is destroyed on return, which closes the socket. A dial to the returned port is
  // then refused, as NothingListensOnTheProxyPort expects.
  MuteListener l;
  return l.port();
}

// A plain-HTTP origin that answers every request with the status named by its path
// ("/302"), a body of the size named by the query ("/200?65536"), and closes.
class PlainOrigin {
 public:
  PlainOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A single thread serves connections one after another, so requests are handled strictly in
    // sequence.
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown on the listening socket makes the blocked accept() fail, which ends Serve. The join
  // must come before close so the thread never uses a closed descriptor.
  ~PlainOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // requests_ is atomic because the serving thread increments it while the test thread reads it.
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    // One request per connection: the reply always says Connection: close, and the socket is
    // closed after sending.
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      // Reading stops at the blank line ending the head, at 64 KiB, or when the peer closes or
      // errors. A request body, if any, is never read.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      // "GET /302?10 HTTP/1.1"
      const std::size_t path = head.find(' ') + 2;
      // The request line starts with the method, so find(' ') + 2 skips the space and the leading
      // '/'. For "GET /302?10 HTTP/1.1", atoi reads 302 and stops at '?'.
      const int status = std::atoi(head.c_str() + path);
      const std::size_t query = head.find('?');
      // The size is taken only when '?' appears before the first line break, meaning in the
      // request line. If there is no '?', find returns npos, which is never less than the newline
      // position, so the size is 0. For "/200?65536" the size is 65536.
      const std::size_t size =
          query < head.find('\n') ? std::strtoul(head.c_str() + query + 1, nullptr, 10) : 0;
      std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
      // 302 points to /204, so a client that followed redirects would make a second request, which
      // the requests() count would reveal.
      if (status == 302) reply += "Location: /204\r\n";
      // A 204 gets neither Content-Length nor body; every other status gets a body of size 'x'
      // bytes with a matching Content-Length.
      if (status != 204) reply += "Content-Length: " + std::to_string(size) + "\r\n";
      reply += "\r\n" + std::string(status == 204 ? 0 : size, 'x');
      // A client that stopped reading makes send fail; that ends this answer.
      for (std::size_t off = 0; off < reply.size();) {
        const ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// Nothing listens on the proxy port, so the check must fail before any SOCKS exchange and be
// classed as this app's fault.
TEST(Check, NothingListensOnTheProxyPort) {
  const std::string proxy = "127.0.0.1:" + std::to_string(ClosedPort());
  const auto start = Clock::now();
  // A timeout of 0 ms selects the 8 s default, but the local dial is capped at 2 s, so the check
  // must return within 2.5 s. A refused connect returns well before either limit.
  const Verdict v = Check(proxy, "http://127.0.0.1:1/204", 0ms);
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_EQ(v.Code, "check_unavailable");
  EXPECT_FALSE(v.OK());
  EXPECT_EQ(v.Title, "The connection could not be checked");
  EXPECT_EQ(
      v.Advice,
      "Ours, not yours. Disconnect and connect again; if it repeats, the log has the reason.");
  EXPECT_EQ(v.Status, 0);
  ASSERT_TRUE(v.Err);
  EXPECT_EQ(v.Err->message(),
            "local proxy " + proxy + ": dial tcp " + proxy + ": connect: connection refused");
  // Took is filled even on this early failure.
  EXPECT_GT(v.Took, Clock::duration::zero());
}

TEST(Check, ClassifiesPlainHttpAnswersThroughTheProxy) {
  LocalProxy proxy;
  PlainOrigin origin;
  struct Case {
    std::string path;
    std::string code;
    int status;
  };
  // The 1 MiB body is far beyond the 4096-byte read cap, so the check stops reading and closes.
  // The origin's send then fails, and its loop moves on to the next connection.
  const std::vector<Case> cases = {
      {"/204", "ok", 204},           {"/200?10", "ok", 200},
      {"/302", "ok", 302},          // an answer; not followed
      {"/200?1048576", "ok", 200},  // read only up to the cap
      {"/404", "wrong_answer", 404}, {"/500?20", "wrong_answer", 500},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case opens a fresh check and, since connections are not reused, a fresh connection to
    // the origin.
    const Verdict v = Check(proxy.address(), origin.Url(c.path), 5s);
    ++sent;
    EXPECT_EQ(v.Code, c.code);
    EXPECT_EQ(v.Status, c.status);
    EXPECT_EQ(v.OK(), c.code == "ok");
    if (c.code == "ok") {
      EXPECT_FALSE(v.Err) << v.Err->message();
      EXPECT_EQ(v.Title, "The tunnel is carrying traffic");
    } else {
      ASSERT_TRUE(v.Err);
      EXPECT_EQ(v.Err->message(),
                "unexpected status " + std::to_string(c.status) + " from " + origin.Url(c.path));
      EXPECT_EQ(v.Title, "Connected, but the wrong thing answered");
      EXPECT_EQ(v.Advice,
                "Try another node. If every node answers this way, the network you are on is "
                "intercepting the connection.");
    }
    EXPECT_EQ(origin.requests(), sent);  // one request each: no redirect followed, no retry
  }
}

// The proxy connects to the mute listener, so the tunnel is up but no byte ever comes back.
TEST(Check, SilenceAfterConnectingIsNoTraffic) {
  LocalProxy proxy;
  MuteListener mute;
  const std::string port = std::to_string(mute.port());
  // Plain HTTP gets no answer; HTTPS never gets past the handshake. Neither is "wrong_answer".
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/generate_204", "https://127.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(url);
    const auto start = Clock::now();
    // With a 500 ms timeout, both the plain request and the TLS handshake time out. Because no
    // status arrived, the verdict is "no_traffic" and never "wrong_answer".
    const Verdict v = Check(proxy.address(), url, 500ms);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(v.Code, "no_traffic");
    EXPECT_EQ(v.Title, "Connected, but nothing is getting through");
    EXPECT_EQ(v.Advice,
              "The node credentials on this device are most likely out of date — import a fresh "
              "configuration. Trying another node first is worth a moment if the list has one.");
    EXPECT_EQ(v.Status, 0);
    ASSERT_TRUE(v.Err);
    EXPECT_EQ(v.Err->message(), "get " + url + ": timeout after 500ms");
    EXPECT_GE(v.Took, 450ms);  // libcurl's timer may fire a little early
  }
}

// The proxy port answers, but the direct outbound cannot reach the closed origin port. The failure
// comes from beyond the proxy, so it counts as no traffic rather than as the check being
// unavailable.
TEST(Check, ProxyCannotReachTheOriginIsNoTraffic) {
  LocalProxy proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  const Verdict v = Check(proxy.address(), url, 3s);
  EXPECT_EQ(v.Code, "no_traffic");
  ASSERT_TRUE(v.Err);
  // The proxy's refusal, as the SOCKS dial reported it.
  EXPECT_NE(v.Err->message().find("socks connect tcp " + proxy.address() + "->"), std::string::npos)
      << v.Err->message();
}

class HttpsCheck : public ::testing::Test {
 protected:
  // The CA certificate is written into a per-test temporary directory, and SSL_CERT_FILE points at
  // it. SSL_CERT_DIR is unset so the verification roots come from that file only.
  void SetUp() override {
    auto dir = platform::fs::TempDir::Create();
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    auto ca = testing_support::TestCa::Create();
    ASSERT_TRUE(ca);
    const std::string ca_file = platform::fs::Join(dir_.path(), "ca.pem");
    ASSERT_TRUE(ca->WriteCertFile(ca_file));
    env_.Set("SSL_CERT_FILE", ca_file);
    env_.Unset("SSL_CERT_DIR");
    auto leaf = ca->Issue();
    ASSERT_TRUE(leaf);
    // Routing by target: /generate_204 answers 204, /big answers a 1 MiB body, and anything else
    // answers 404.
    auto server = HttpsServer::Start(*leaf, [](const Incoming& in) {
      if (in.target == "/generate_204") return Reply{.status = 204};
      if (in.target == "/big") return Reply{.status = 200, .body = std::string(1 << 20, 'x')};
      return Reply{.status = 404, .body = "no"};
    });
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  std::string Url(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_->port()) +
           std::string(path);
  }

  // Members are destroyed in reverse order, so the server stops first, then the directory goes,
  // then the environment is handled last.
  testing_support::ScopedEnv env_;
  platform::fs::TempDir dir_;
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(HttpsCheck, HandshakeRunsEndToEndThroughTheProxy) {
  LocalProxy proxy;
  struct Case {
    std::string url;
    std::string code;
    int status;
  };
  // "localhost" travels to the proxy as a name and is resolved there.
  const std::vector<Case> cases = {
      {Url("127.0.0.1", "/generate_204"), "ok", 204},
      {Url("localhost", "/generate_204"), "ok", 204},
      {Url("127.0.0.1", "/big"), "ok", 200},
      {Url("127.0.0.1", "/missing"), "wrong_answer", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Both names reach the same server through the proxy; /big is cut off at the read cap and
    // still counts as "ok".
    const Verdict v = Check(proxy.address(), c.url, 5s);
    EXPECT_EQ(v.Code, c.code) << (v.Err ? v.Err->message() : "");
    EXPECT_EQ(v.Status, c.status);
  }
}

TEST_F(HttpsCheck, UntrustedCertificateIsNoTraffic) {
  LocalProxy proxy;
  // The leaf is for localhost and 127.0.0.1; another trusted root makes the chain unverifiable.
  auto other = testing_support::TestCa::Create("another root");
  ASSERT_TRUE(other);
  const std::string other_file = platform::fs::Join(dir_.path(), "other.pem");
  ASSERT_TRUE(other->WriteCertFile(other_file));
  // Pointing SSL_CERT_FILE at an unrelated root after setup leaves the server's chain with no
  // trusted anchor.
  env_.Set("SSL_CERT_FILE", other_file);
  const Verdict v = Check(proxy.address(), Url("127.0.0.1", "/generate_204"), 5s);
  // A failed TLS verification yields no HTTP status, so it is reported as no traffic.
  EXPECT_EQ(v.Code, "no_traffic");
  EXPECT_EQ(v.Status, 0);
}

TEST(CheckThrough, DialFunctionGetsTheNameAndItsFailureIsTheError) {
  std::vector<std::string> dialled;
  const DialFunc dial = [&dialled](
                            std::string_view network, std::string_view address,
                            Clock::time_point deadline) -> base::Result<platform::socks5::Socket> {
    EXPECT_EQ(network, "tcp");
    // The deadline handed to the dialer is derived from the check's timeout and so lies in the
    // future when the dial begins.
    EXPECT_GT(deadline, Clock::now());
    dialled.emplace_back(address);
    // Every dial fails with this message, which must show up unchanged after "get URL: " in the
    // verdict's error.
    return base::Error::Msg("no route");
  };
  // The port is derived from the URL: 443 is the default for https, an explicit port is kept, and
  // an IPv6 literal keeps its brackets.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://probe.example/generate_204", "probe.example:443"},
      {"http://probe.example:8080/", "probe.example:8080"},
      {"https://[::1]/", "[::1]:443"},
  };
  for (const auto& [url, address] : cases) {
    SCOPED_TRACE(url);
    dialled.clear();
    const Verdict v = CheckThrough(dial, url, 2s);
    EXPECT_EQ(v.Code, "no_traffic");
    ASSERT_TRUE(v.Err);
    EXPECT_EQ(v.Err->message(), "get " + url + ": no route");
    // Exactly one dial per check, meaning there is no retry after the dialer fails.
    EXPECT_EQ(dialled, std::vector<std::string>{address});
  }
}

TEST(CheckThrough, UnusableUrlCannotBeChecked) {
  int dials = 0;
  const DialFunc dial = [&dials](std::string_view, std::string_view,
                                 Clock::time_point) -> base::Result<platform::socks5::Socket> {
    ++dials;
    return base::Error::Msg("unreachable");
  };
  for (const char* url :
       {"", "not a url", "ftp://example.org/", "https://:443/", "http://exa mple/"}) {
    SCOPED_TRACE(url);
    // Each of these URLs is rejected before any connection is attempted: empty, unparsable,
    // unsupported scheme, empty host, or a space in the host.
    const Verdict v = CheckThrough(dial, url, 1s);
    EXPECT_EQ(v.Code, "check_unavailable");
    EXPECT_TRUE(v.Err);
  }
  // The dial count stays at zero across all five URLs, which proves no rejected URL reached the
  // dialer.
  EXPECT_EQ(dials, 0);
}

TEST(Took, KeepsAnExistingDuration) {
  // Starting the clock 50 ms in the past makes the computed duration at least 50 ms without
  // sleeping.
  const auto start = Clock::now() - 50ms;
  Verdict v;
  // took receives v by value, so v itself keeps a zero Took until it is set on the next line.
  EXPECT_GE(took(v, start).Took, 50ms);
  v.Took = 7ms;
  // A Took that is already non-zero is returned unchanged rather than recomputed from start.
  EXPECT_EQ(took(v, start).Took, 7ms);
}

}  // namespace
}  // namespace tunnelcheck
