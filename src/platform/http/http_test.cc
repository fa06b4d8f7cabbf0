#include "platform/http/http.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/fs/fs.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/test_ca.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpsServer;
using testing_support::Incoming;
using testing_support::LeafOptions;
using testing_support::Reply;
using testing_support::TestCa;

// Sets or unsets environment variables for the life of the object, then restores them.
using testing_support::ScopedEnv;

// A port on 127.0.0.1 where nothing listens (bound, read back, released).
std::uint16_t ClosedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(
      ioc, {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(0)});
  return acceptor.local_endpoint().port();
}

// Every test trusts its own throwaway CA through SSL_CERT_FILE, with no other proxy or CA
// settings from the environment of whoever runs the suite.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<fs::TempDir> dir = fs::TempDir::Create("http-test-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    base::Result<TestCa> ca = TestCa::Create();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_.emplace(std::move(*ca));
    ca_file_ = dir_.Path("ca.pem");
    ASSERT_TRUE(ca_->WriteCertFile(ca_file_));
    env_.Set("SSL_CERT_FILE", ca_file_);
    env_.Unset("SSL_CERT_DIR");
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env_.Unset(name);
    }
  }

  std::unique_ptr<HttpsServer> Serve(HttpsServer::Handler handler, const LeafOptions& leaf = {}) {
    base::Result<testing_support::CertKeyPem> cert = ca_->Issue(leaf);
    EXPECT_TRUE(cert) << cert.error().message();
    if (!cert) return nullptr;
    base::Result<std::unique_ptr<HttpsServer>> server =
        HttpsServer::Start(*cert, std::move(handler));
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  static Request Post(std::string url, std::string body = "{}") {
    Request r;
    r.url = std::move(url);
    r.body = std::move(body);
    r.timeout = 10s;
    return r;
  }

  fs::TempDir dir_;
  std::optional<TestCa> ca_;
  std::string ca_file_;
  ScopedEnv env_;
};

TEST_F(HttpTest, PostSendsWhatWasAskedAndReturnsTheAnswer) {
  auto server = Serve([](const Incoming& in) {
    return Reply{.status = 200,
                 .headers = {{"X-Echo", in.method + " " + in.target}},
                 .body = "got " + std::to_string(in.body.size())};
  });
  ASSERT_TRUE(server);

  Request req = Post(server->Url("/v1/bundle?x=1"), R"({"identity_id":"id-1"})");
  req.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  base::Result<Response> r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got 22");
  EXPECT_EQ(HeaderValue(r->headers, "x-echo"), "POST /v1/bundle?x=1");
  EXPECT_EQ(r->version, "HTTP/1.1");  // the test server offers no ALPN

  // A large body without a Content-Type: libcurl would add a form type and "Expect:
  // 100-continue" (which stalls against servers that ignore it) unless told not to.
  const std::string big(2 << 20, 'b');
  base::Result<Response> r2 = Do(Post(server->Url("/big"), big));
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->body, "got " + std::to_string(big.size()));

  std::vector<Incoming> seen = server->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/bundle?x=1");
  EXPECT_EQ(seen[0].body, R"({"identity_id":"id-1"})");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  bool has_empty = false;
  for (const auto& [name, value] : seen[0].headers) has_empty |= name == "X-Empty" && value.empty();
  EXPECT_TRUE(has_empty);
  EXPECT_EQ(seen[1].Header("Content-Type"), "");
  EXPECT_EQ(seen[1].Header("Expect"), "");
  EXPECT_EQ(seen[1].body, big);
}

TEST_F(HttpTest, OtherMethods) {
  auto server = Serve(
      [](const Incoming& in) { return Reply{.status = 200, .body = in.method + ":" + in.body}; });
  ASSERT_TRUE(server);
  struct Case {
    std::string method, body, want_body;
  };
  const Case cases[] = {
      {"GET", "", "GET:"}, {"PUT", "p", "PUT:p"}, {"DELETE", "", "DELETE:"}, {"HEAD", "", ""}};
  for (const Case& c : cases) {
    Request req = Post(server->Url("/m"), c.body);
    req.method = c.method;
    base::Result<Response> r = Do(req);
    ASSERT_TRUE(r) << c.method << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want_body) << c.method;
  }
}

TEST_F(HttpTest, NonSuccessStatusesAreAnswersNotErrors) {
  auto server = Serve([](const Incoming& in) {
    const int status = std::stoi(in.target.substr(1));
    return Reply{.status = status, .body = status == 204 ? "" : "status " + in.target.substr(1)};
  });
  ASSERT_TRUE(server);
  for (int status : {201, 204, 403, 404, 426, 429, 500, 503}) {
    base::Result<Response> r = Do(Post(server->Url("/" + std::to_string(status))));
    ASSERT_TRUE(r) << status << ": " << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, status == 204 ? "" : "status " + std::to_string(status));
  }
}

TEST_F(HttpTest, TimeLimitCoversTheWholeRequest) {
  auto server = Serve([](const Incoming& in) {
    if (in.target == "/never") return Reply{.never_answer = true};
    if (in.target == "/slow-body") {
      // Headers come at once; the body is announced longer than sent, so reading never ends.
      return Reply{.headers = {{"Content-Length", "100"}}, .body = "partial"};
    }
    return Reply{.body = "late", .delay = 200ms};
  });
  ASSERT_TRUE(server);

  for (const char* path : {"/never", "/slow-body"}) {
    Request req = Post(server->Url(path));
    req.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    base::Result<Response> r = Do(req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
    EXPECT_EQ(r.error().message(), "post " + server->Url(path) + ": timeout after 300ms");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }

  // A slow answer within the limit, or with no limit at all, is an answer.
  for (std::chrono::milliseconds limit : {2000ms, 0ms, -5ms}) {
    Request req = Post(server->Url("/late"));
    req.timeout = limit;
    base::Result<Response> r = Do(req);
    ASSERT_TRUE(r) << limit.count() << ": " << r.error().message();
    EXPECT_EQ(r->body, "late");
  }
}

TEST_F(HttpTest, BodiesBeyondTheLimitFail) {
  auto server = Serve([](const Incoming& in) {
    // "/<size>" or "/<size>/chunked" (no length announced, so the cap must hold while reading).
    const std::size_t size = std::stoul(in.target.substr(1));
    Reply reply{.body = std::string(size, 'x')};
    if (in.target.ends_with("/chunked")) reply.headers = {{"Transfer-Encoding", "chunked"}};
    return reply;
  });
  ASSERT_TRUE(server);

  struct Case {
    std::size_t limit;
    std::size_t size;
    bool chunked;
    bool ok;
  };
  const std::size_t kDefault = Request{}.max_body_bytes;
  const Case cases[] = {
      {1000, 1000, false, true},
      {1000, 1001, false, false},
      {1000, 1000, true, true},
      {1000, 1001, true, false},
      {0, 0, false, true},
      {0, 1, true, false},
      {kDefault, kDefault, true, true},
      {kDefault, kDefault + 1, true, false},
      {kDefault, 8 << 20, false, false},
  };
  for (const Case& c : cases) {
    const std::string path = "/" + std::to_string(c.size) + (c.chunked ? "/chunked" : "");
    Request req = Post(server->Url(path));
    req.max_body_bytes = c.limit;
    base::Result<Response> r = Do(req);
    SCOPED_TRACE(path + " limit " + std::to_string(c.limit));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrBodyTooLarge)) << r.error().message();
      EXPECT_EQ(r.error().message(), "post " + server->Url(path) + ": response body exceeds " +
                                         std::to_string(c.limit) + " bytes");
    }
  }
}

TEST_F(HttpTest, RedirectsFollowTheUsualRules) {
  auto server = Serve([](const Incoming& in) {
    if (in.target.starts_with("/from/")) {
      return Reply{.status = std::stoi(in.target.substr(6)),
                   .headers = {{"Location", "/to"}},
                   .body = "moved permanently or not"};
    }
    if (in.target == "/loop") return Reply{.status = 302, .headers = {{"Location", "/loop"}}};
    return Reply{.status = 200, .headers = {{"X-Final", "yes"}}, .body = in.method + ":" + in.body};
  });
  ASSERT_TRUE(server);

  struct Case {
    int status;
    std::string want_body;  // what the final request carried
  };
  const Case cases[] = {
      {301, "GET:"}, {302, "GET:"}, {303, "GET:"}, {307, "POST:data"}, {308, "POST:data"}};
  for (const Case& c : cases) {
    Request req = Post(server->Url("/from/" + std::to_string(c.status)), "data");
    req.max_body_bytes = c.want_body.size();  // the redirect's own body is longer, and ignored
    base::Result<Response> r = Do(req);
    ASSERT_TRUE(r) << c.status << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want_body) << c.status;
    EXPECT_EQ(HeaderValue(r->headers, "X-Final"), "yes");
    EXPECT_EQ(HeaderValue(r->headers, "Location"), "");  // only the last answer's headers
  }

  Request no_follow = Post(server->Url("/from/302"));
  no_follow.follow_redirects = false;
  base::Result<Response> r = Do(no_follow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(HeaderValue(r->headers, "location"), "/to");
  EXPECT_EQ(r->body, "moved permanently or not");

  const std::size_t before = server->Requests().size();
  base::Result<Response> loop = Do(Post(server->Url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(),
            "post " + server->Url("/loop") + ": stopped after 10 redirects");
  EXPECT_EQ(server->Requests().size() - before, 11u);
}

TEST_F(HttpTest, NeverFollowsARedirectFromHttpsToPlainHttp) {
  // A plain listener that must never see a connection.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string plain = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  auto server = Serve([plain](const Incoming&) {
    return Reply{.status = 307, .headers = {{"Location", plain}}};
  });
  base::Result<Response> r = Do(Post(server->Url("/secret"), "secret-body"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("secret-body"), std::string::npos);
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);  // nobody connected
  close(listener);
}

// The subject-name hash file name under which OpenSSL looks a CA up in a directory.
std::string HashName(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr));
  X509_free(cert);
  return name;
}

TEST_F(HttpTest, CertificatesAndNamesAreVerified) {
  base::Result<TestCa> other = TestCa::Create("unrelated root");
  ASSERT_TRUE(other);
  const std::string other_file = dir_.Path("other.pem");
  ASSERT_TRUE(other->WriteCertFile(other_file));
  const std::string ca_dir = dir_.Path("certs");
  ASSERT_TRUE(fs::MkdirAll(ca_dir, 0700));
  ASSERT_TRUE(fs::WriteFile(fs::Join(ca_dir, HashName(ca_->cert_pem())), ca_->cert_pem(), 0644));

  struct Case {
    const char* name;
    LeafOptions leaf;
    std::optional<std::string> cert_file;  // nullopt: unset
    std::optional<std::string> cert_dir;
    bool ok;
  };
  const Case cases[] = {
      {"trusted through SSL_CERT_FILE", {}, ca_file_, std::nullopt, true},
      {"trusted through SSL_CERT_DIR", {}, other_file, ca_dir, true},
      {"system roots only", {}, std::nullopt, std::nullopt, false},
      {"another CA", {}, other_file, std::nullopt, false},
      {"wrong name",
       {.dns_names = {"wrong.example"}, .ip_addresses = {}},
       ca_file_,
       std::nullopt,
       false},
      {"wrong address",
       {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.2"}},
       ca_file_,
       std::nullopt,
       false},
      {"expired", {.expired = true}, ca_file_, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve([](const Incoming&) { return Reply{.body = "secret page"}; }, c.leaf);
    ASSERT_TRUE(server);
    ScopedEnv env;
    for (const auto& [name, value] :
         {std::pair{"SSL_CERT_FILE", c.cert_file}, std::pair{"SSL_CERT_DIR", c.cert_dir}}) {
      if (value) {
        env.Set(name, *value);
      } else {
        env.Unset(name);
      }
    }

    base::Result<Response> r = Do(Post(server->Url("/"), "password=hunter2"));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "secret page");
      continue;
    }
    ASSERT_FALSE(r);
    const std::string message = r.error().message();
    EXPECT_EQ(message.rfind("post " + server->Url("/") + ": ", 0), 0u) << message;
    EXPECT_FALSE(r.error().Is(ErrTimeout));
    EXPECT_EQ(message.find("hunter2"), std::string::npos);
    EXPECT_TRUE(server->Requests().empty());  // nothing was sent to an unverified peer
  }
}

TEST_F(HttpTest, BadRequestsFailBeforeSendingAndErrorsHideSecrets) {
  auto server = Serve([](const Incoming&) { return Reply{}; });
  ASSERT_TRUE(server);
  const std::string closed = "https://user:pa55word@127.0.0.1:" + std::to_string(ClosedPort());

  struct Case {
    Request req;
    std::string want_message;  // exact; "" when only the prefix is checked
    std::string want_prefix;
  };
  auto with = [&](std::function<void(Request&)> f) {
    Request r = Post(server->Url("/x"), "token=s3cret");
    f(r);
    return r;
  };
  const std::string url = server->Url("/x");
  const Case cases[] = {
      {with([](Request& r) {
         r.headers = {{"X-Token", "s3cret\r\nX-Injected: 1"}};
       }),
       "post " + url + ": invalid header field value for \"X-Token\"", ""},
      {with([](Request& r) {
         r.headers = {{"Bad Name", "v"}};
       }),
       "post " + url + ": invalid header field name \"Bad Name\"", ""},
      {with([](Request& r) { r.method = "GET /x HTTP/1.1\r\n"; }),
       url + ": invalid method \"GET /x HTTP/1.1\\r\\n\"", ""},
      {with([&](Request& r) { r.url = closed + "/v1/bundle"; }), "",
       "post https://user:xxxxx@127.0.0.1:"},
      {with([](Request& r) { r.url = "ftp://127.0.0.1/file"; }), "", "post ftp://127.0.0.1/file: "},
      {with([](Request& r) { r.url = "not a url"; }), "", "post not a url: "},
  };
  for (const Case& c : cases) {
    base::Result<Response> r = Do(c.req);
    ASSERT_FALSE(r) << c.req.url;
    const std::string message = r.error().message();
    if (!c.want_message.empty()) {
      EXPECT_EQ(message, c.want_message);
    }
    if (!c.want_prefix.empty()) {
      EXPECT_EQ(message.rfind(c.want_prefix, 0), 0u) << message;
    }
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("pa55word"), std::string::npos) << message;
  }
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(HttpTest, ConcurrentRequestsFromManyThreads) {
  auto server =
      Serve([](const Incoming& in) { return Reply{.body = "echo " + in.body, .delay = 20ms}; });
  ASSERT_TRUE(server);
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        // Every fourth with a time limit that cannot be met, so that expiring requests run
        // alongside completing ones.
        Request req = Post(server->Url("/c"), body);
        if (i == 3) req.timeout = 5ms;
        base::Result<Response> r = Do(req);
        if (i == 3) {
          if (!r && r.error().Is(ErrTimeout)) ++good;
        } else if (r && r->body == "echo " + body) {
          ++good;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

// Whether libcurl is mapped into this process (nothing in this test links it).
bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

TEST_F(HttpTest, LibcurlIsMappedOnlyWhileInUse) {
  std::atomic<bool> mapped_while_serving{false};
  auto server = Serve([&mapped_while_serving](const Incoming&) {
    mapped_while_serving = CurlMapped();
    return Reply{.body = "ok"};
  });
  ASSERT_TRUE(server);
  const auto fetch = [&server] {
    base::Result<Response> r = Do(Post(server->Url("/")));
    return r && r->body == "ok";
  };

  ASSERT_FALSE(CurlMapped());
  ASSERT_TRUE(fetch());
  EXPECT_TRUE(mapped_while_serving);
  EXPECT_FALSE(CurlMapped());  // unloaded when the request let go of it

  mapped_while_serving = false;
  {
    KeepLoaded keep;
    ASSERT_TRUE(fetch());  // loaded again
    EXPECT_TRUE(mapped_while_serving);
    EXPECT_TRUE(CurlMapped());  // and kept between requests
    ASSERT_TRUE(fetch());
  }
  EXPECT_FALSE(CurlMapped());
}

// A SOCKS5 server (no authentication, CONNECT only) that records each destination as asked and
// connects only to this machine: "localhost" and 127.0.0.1.
class Socks5Server {
 public:
  Socks5Server() : acceptor_(ioc_, {boost::asio::ip::address_v4::loopback(), 0}) {
    boost::asio::co_spawn(ioc_, Accept(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Socks5Server() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> destinations() const {
    std::lock_guard lock(mu_);
    return destinations_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;
  static constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

  awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      boost::asio::co_spawn(ioc_, Serve(std::move(socket)), boost::asio::detached);
    }
  }

  static awaitable<void> Pipe(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(boost::asio::buffer(buf), kAwait);
      if (rec) break;
      auto [wec, m] = co_await boost::asio::async_write(to, boost::asio::buffer(buf, n), kAwait);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> Serve(tcp::socket client) {
    using boost::asio::buffer;
    std::array<std::uint8_t, 262> b;
    if (auto [ec, n] = co_await boost::asio::async_read(client, buffer(b, 2), kAwait); ec)
      co_return;
    if (auto [ec, n] = co_await boost::asio::async_read(client, buffer(b, b[1]), kAwait); ec) {
      co_return;
    }
    const std::uint8_t no_auth[] = {5, 0};
    if (auto [ec, n] = co_await boost::asio::async_write(client, buffer(no_auth), kAwait); ec) {
      co_return;
    }
    if (auto [ec, n] = co_await boost::asio::async_read(client, buffer(b, 4), kAwait); ec)
      co_return;
    std::string host;
    if (b[3] == 1) {
      if (auto [ec, n] = co_await boost::asio::async_read(client, buffer(b, 4), kAwait); ec) {
        co_return;
      }
      host = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
             std::to_string(b[3]);
    } else if (b[3] == 3) {
      if (auto [ec, n] = co_await boost::asio::async_read(client, buffer(b, 1), kAwait); ec) {
        co_return;
      }
      const std::size_t len = b[0];
      if (auto [ec, n] = co_await boost::asio::async_read(client, buffer(b, len), kAwait); ec) {
        co_return;
      }
      host.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len));
    } else {
      co_return;
    }
    if (auto [ec, n] = co_await boost::asio::async_read(client, buffer(b, 2), kAwait); ec)
      co_return;
    const auto port = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    {
      std::lock_guard lock(mu_);
      destinations_.push_back(host + ":" + std::to_string(port));
    }
    std::uint8_t reply[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    tcp::socket upstream(ioc_);
    if (host != "localhost" && host != "127.0.0.1") {
      reply[1] = 2;  // not allowed by ruleset
      co_await boost::asio::async_write(client, buffer(reply), kAwait);
      co_return;
    }
    auto [cec] =
        co_await upstream.async_connect({boost::asio::ip::address_v4::loopback(), port}, kAwait);
    if (cec) reply[1] = 5;  // connection refused
    auto [wec, wn] = co_await boost::asio::async_write(client, buffer(reply), kAwait);
    if (cec || wec) co_return;
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (Pipe(client, upstream) && Pipe(upstream, client));
  }

  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> destinations_;  // guarded by mu_
  std::thread thread_;
};

TEST_F(HttpTest, ProxyOnlyWhenAsked) {
  auto server = Serve([](const Incoming&) { return Reply{.body = "through"}; });
  ASSERT_TRUE(server);
  Socks5Server socks;
  const std::string via_name = "https://localhost:" + std::to_string(server->port()) + "/p";

  // socks5h: the proxy gets the name and resolves it; TLS still checks the name end to end.
  Request req = Post(via_name);
  req.proxy = "socks5h://127.0.0.1:" + std::to_string(socks.port());
  base::Result<Response> r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "through");
  EXPECT_EQ(socks.destinations(),
            std::vector<std::string>{"localhost:" + std::to_string(server->port())});

  // A proxy that does not answer fails the request rather than being bypassed.
  req.proxy = "socks5h://127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_FALSE(Do(req));

  // Proxies named in the environment are not used.
  ScopedEnv env;
  const std::string dead = "socks5h://127.0.0.1:" + std::to_string(ClosedPort());
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.Set(name, dead);
  }
  base::Result<Response> direct = Do(Post(server->Url("/direct")));
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(socks.destinations().size(), 1u);
}

}  // namespace
}  // namespace platform::http
