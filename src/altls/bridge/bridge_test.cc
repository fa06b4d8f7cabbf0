/*
 * Tests the bridge end to end. Each test starts an HTTPS origin with a leaf from a test CA and
 * pins that key for shop.veln through FixedPins; fake.veln gets a wrong pin and bare.veln an empty
 * set. It then serves the bridge on a loopback listener on its own thread and speaks plain HTTP to
 * it with Beast. The callbacks record verified names and errors in Seen under its mutex, and
 * TearDown closes the listener and waits for every connection thread through the WaitGroup.
 */
#include "altls/bridge/bridge.h"

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "altls/bridge/diagnosis.h"
#include "testing/fixed_pins.h"
#include "testing/https_server.h"
#include "testing/spki_digest.h"
#include "testing/test_ca.h"

namespace altls {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;
using testing_support::HttpsServer;
using testing_support::Incoming;
using testing_support::Reply;

using testing_support::FixedPins;

// What the callbacks saw.
struct Seen {
  // Callbacks run on the bridge's connection threads, so the test reads these only under `mu`.
  std::mutex mu;
  std::vector<std::pair<std::string, base::Error>> errors;
  std::vector<std::string> verified;
};

// 100 kB of HTML whose first bytes link to the page itself four times, the host in capitals.
std::string BigHtml() {
  // The links come first so they fall inside the scanned part; at 100 kB the page runs past
  // kSelfLinkScan into the streamed part.
  std::string body = "<html><body>";
  for (int i = 0; i < 4; ++i) {
    // The capitalised host still counts as the page's own name; the expected report lists only the
    // first three links.
    body += "<a href=\"https://Shop.veln/p" + std::to_string(i) + "\">x</a>\n";
  }
  while (body.size() < 100 * 1000) body += "<p>filler filler filler filler</p>\n";
  return body + "</body></html>";
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing_support::TestCa::Create();
    ASSERT_TRUE(ca);
    testing_support::LeafOptions opts;
    opts.dns_names = {"somewhere.example"};  // names play no part, only the key
    auto leaf = ca->Issue(opts);
    ASSERT_TRUE(leaf);
    auto digest = testing_support::SpkiSha256Hex(leaf->cert_pem);
    ASSERT_TRUE(digest);
    auto server = HttpsServer::Start(*leaf, [](const Incoming& in) {
      if (in.target == "/big") {
        return Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, BigHtml()};
      }
      // Upper-case TEXT/HTML is not scanned, so this self link goes unreported, and its HSTS
      // header must still be dropped.
      if (in.target == "/chunked") {
        return Reply{200,
                     {{"Content-Type", "TEXT/HTML"},
                      {"Transfer-Encoding", "chunked"},
                      {"Strict-Transport-Security", "max-age=1"}},
                     "<a href='https://shop.veln/'>self</a>"};
      }
      return Reply{200,
                   {{"Content-Type", "text/plain"},
                    {"Strict-Transport-Security", "max-age=31536000"}},
                   "origin page " + in.target};
    });
    ASSERT_TRUE(server);
    origin_ = std::move(*server);
    pins_ = std::make_shared<FixedPins>();
    pins_->addr = "127.0.0.1:" + std::to_string(origin_->port());
    PinSet good;
    // A non-matching digest sits beside the real one, so one matching pin among several is enough.
    good.Digests = {std::string(64, 'a'), *digest};
    PinSet wrong;
    wrong.Digests = {std::string(64, 'b')};
    pins_->pins = {{"shop.veln", good}, {"fake.veln", wrong}, {"bare.veln", PinSet{}}};
  }

  void TearDown() override {
    // Closing the listener ends serveHTTP's accept loop so the join can return; TearDown may run
    // again, as FailuresGetADiagnosisPage calls it per case.
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
    // Connection threads still at work when the process exits would leave OpenSSL's state of
    // theirs behind.
    EXPECT_TRUE(handlers_->Wait(std::chrono::seconds(10)));
  }

  void Serve(bool stale = false) {
    Bridge b;
    b.Pins = pins_;
    b.ZoneListStale = stale;
    b.OnVerified = [this](const std::string& host, const PinSet&) {
      std::lock_guard lock(seen_.mu);
      seen_.verified.push_back(host);
    };
    b.OnError = [this](const std::string& host, const base::Error& err) {
      std::lock_guard lock(seen_.mu);
      seen_.errors.emplace_back(host, err);
    };
    auto ln = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(ln);
    listener_ = std::move(*ln);
    // The Bridge is copied into the thread, so it outlives this function.
    serving_ = std::thread([this, b] { serveHTTP(*listener_, b, handlers_); });
  }

  tcp::socket Connect() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), listener_->port()));
    return s;
  }

  // One request on `s`; `host` empty sends no Host header at all.
  http::response<http::string_body> Get(tcp::socket& s, const std::string& host,
                                        const std::string& target = "/",
                                        http::verb method = http::verb::get) {
    http::request<http::string_body> req(method, target, 11);
    if (!host.empty()) req.set(http::field::host, host);
    // Sent on every request so the tests can check that the bridge drops it.
    req.set("X-Forwarded-For", "10.1.2.3");
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    // A HEAD answer states a length but carries no body, so the parser must not wait for one.
    if (method == http::verb::head) p.skip(true);
    http::read(s, buf, p);
    return p.release();
  }

  std::shared_ptr<FixedPins> pins_;
  std::unique_ptr<HttpsServer> origin_;
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
  std::shared_ptr<base::WaitGroup> handlers_ = std::make_shared<base::WaitGroup>();
  net::io_context io_;
  Seen seen_;
};

TEST_F(BridgeTest, ForwardsToThePinnedOriginOverHttps) {
  Serve();
  // Case, a trailing dot and ports must all reduce to the pinned name shop.veln.
  for (const std::string host : {"shop.veln", "Shop.VELN.:80", "shop.veln:8080"}) {
    tcp::socket s = Connect();
    http::response<http::string_body> res = Get(s, host, "/a/b?c=d");
    EXPECT_EQ(res.result_int(), 200u) << host;
    EXPECT_EQ(res.body(), "origin page /a/b?c=d") << host;
    EXPECT_EQ(res.count(http::field::strict_transport_security), 0u) << host;
  }
  const std::vector<Incoming> seen = origin_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const Incoming& in : seen) {
    EXPECT_EQ(in.Header("Host"), "shop.veln");
    EXPECT_EQ(in.Header("X-Forwarded-Proto"), "https");
    EXPECT_EQ(in.Header("X-Forwarded-For"), "");
  }
}

TEST_F(BridgeTest, ReusesVerifiedConnectionsAcrossRequests) {
  Serve();
  tcp::socket s = Connect();
  // Three requests on one client connection yield a single verified dial: the later two reuse the
  // pooled origin connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(s, "shop.veln").result_int(), 200u);
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.verified, std::vector<std::string>{"shop.veln"});
  EXPECT_TRUE(seen_.errors.empty());
}

TEST_F(BridgeTest, FailuresGetADiagnosisPage) {
  struct Case {
    std::string host;
    bool stale;
    std::string title;
    std::string small;
  } cases[] = {
      {"fake.veln", false, "This is not the site it claims to be", "presented "},
      {"bare.veln", false, "No key fingerprint published for this name",
       std::string(ErrNoPin.text) + ": bare.veln"},
      {"bare.veln", true, "This app needs an update to open this site", "bare.veln"},
      {"nowhere.veln", false, "This name did not resolve", "nowhere.veln"},
      {"", false, "No key fingerprint published for this name",
       "the request carried no site name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.stale ? " (stale)" : ""));
    // ZoneListStale is fixed per Bridge, so each case stops the previous bridge and starts its
    // own.
    TearDown();
    Serve(c.stale);
    tcp::socket s = Connect();
    http::response<http::string_body> res = Get(s, c.host);
    EXPECT_EQ(res.result_int(), 502u);
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_NE(res.body().find("<title>" + c.title + "</title>"), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("<h1>" + c.title + "</h1>"), std::string::npos);
    EXPECT_NE(res.body().find(c.small), std::string::npos) << res.body();
    EXPECT_EQ(res.body().find("origin page"), std::string::npos);
    EXPECT_EQ(res.body().find("<script"), std::string::npos);
    std::lock_guard lock(seen_.mu);
    ASSERT_FALSE(seen_.errors.empty());
    EXPECT_EQ(seen_.errors.back().first, hostOnly(c.host));
    seen_.errors.clear();
  }
  // No case gets as far as sending an HTTP request to the origin.
  EXPECT_TRUE(origin_->Requests().empty());
}

TEST_F(BridgeTest, ErrorPageEscapesMarkup) {
  const std::string page =
      errorPage("a<b>.veln", base::Error(ErrUnreachable).Wrapf("%w: <script>'x' & \"y\""), false);
  EXPECT_NE(page.find("<code>a&lt;b&gt;.veln</code>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;&#39;x&#39; &amp; &#34;y&#34;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("The site did not answer"), std::string::npos);
}

TEST_F(BridgeTest, HtmlPassesUnchangedAndSelfLinksAreReported) {
  Serve();
  tcp::socket s = Connect();
  http::response<http::string_body> res = Get(s, "shop.veln", "/big");
  EXPECT_EQ(res.result_int(), 200u);
  // Byte-for-byte equality shows that both the held-back and the streamed parts arrive intact.
  EXPECT_EQ(res.body(), BigHtml());
  // Chunked answers keep their framing; the Content-Type prefix is case-sensitive.
  res = Get(s, "shop.veln", "/chunked");
  EXPECT_EQ(res.body(), "<a href='https://shop.veln/'>self</a>");
  EXPECT_EQ(res.count(http::field::strict_transport_security), 0u);
  std::lock_guard lock(seen_.mu);
  // Exactly one report, from /big: /chunked was not scanned.
  ASSERT_EQ(seen_.errors.size(), 1u);
  EXPECT_EQ(seen_.errors[0].first, "shop.veln");
  EXPECT_TRUE(seen_.errors[0].second.Is(ErrSelfLinks));
  EXPECT_EQ(seen_.errors[0].second.message(),
            std::string(ErrSelfLinks.text) +
                " (e.g. https://Shop.veln/p0, https://Shop.veln/p1, https://Shop.veln/p2)");
}

TEST_F(BridgeTest, HeadRequestsAndGarbage) {
  Serve();
  tcp::socket s = Connect();
  // A HEAD answer followed by a GET on the same socket shows the connection stays usable after a
  // bodiless answer.
  http::response<http::string_body> res = Get(s, "shop.veln", "/", http::verb::head);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Get(s, "shop.veln").body(), "origin page /");
  // Something that is not HTTP ends the connection without an answer.
  tcp::socket g = Connect();
  net::write(g, net::buffer(std::string("\x16\x03\x01\x00\x05hello\r\n\r\n")));
  char c;
  boost::system::error_code ec;
  // The bridge closes without answering, so the one-byte read sees EOF.
  g.read_some(net::buffer(&c, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
}

}  // namespace
}  // namespace altls
