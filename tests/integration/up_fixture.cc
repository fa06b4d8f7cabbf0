/*
 * Implements the shared fixture of the end-to-end `up` tests and two helpers for the alt-TLS
 * tests. StartSuite fills the static TLS files and origin once per suite, TearDownTestSuite frees
 * them, and SetUp refuses to run without them before giving each test a temporary directory and a
 * free SOCKS port. A test usually calls StartTunnel (control plane, then Env, then StartUp),
 * fetches through the proxy with Fetch and ends with StopUp; TearDown then stops whatever is still
 * running. Port443 forwards port 443 of a loopback address to an in-process server, and
 * VelnSites::Start builds two such forwarders in front of HTTPS servers, then serves their zone
 * from knotd.
 */
#include "tests/integration/up_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/json/json.h"
#include "platform/socks5/socks5.h"
#include "testing/spki_digest.h"
#include <signal.h>

namespace integration {

namespace fs = platform::fs;
namespace json = platform::json;
using std::chrono::seconds;
using testing_support::ProcessOutcome;

// Shared by every test of the suite; null outside StartSuite..TearDownTestSuite.
TlsFiles* UpFixture::tls_ = nullptr;
HttpOrigin* UpFixture::origin_ = nullptr;

// An ASSERT here returns only from StartSuite and leaves the pointer null, so each test's SetUp
// then fails on its ASSERT_NE instead of dereferencing null.
void UpFixture::StartSuite(std::size_t big_size) {
  auto tls = TlsFiles::Create();
  ASSERT_TRUE(tls) << tls.error().message();
  tls_ = new TlsFiles(std::move(*tls));
  auto origin = HttpOrigin::Start(big_size);
  ASSERT_TRUE(origin) << origin.error().message();
  // release() hands ownership to the raw static, deleted in TearDownTestSuite.
  origin_ = origin->release();
}

// Resetting to null lets the next suite's StartSuite begin from a clean state.
void UpFixture::TearDownTestSuite() {
  delete origin_;
  origin_ = nullptr;
  delete tls_;
  tls_ = nullptr;
}

void UpFixture::SetUp() {
  ASSERT_NE(tls_, nullptr);
  ASSERT_NE(origin_, nullptr);
  auto tmp = fs::TempDir::Create("veln-it-");
  ASSERT_TRUE(tmp);
  tmp_ = std::move(*tmp);
  // A zero port is taken as "no free port found".
  socks_port_ = FreePort();
  ASSERT_NE(socks_port_, 0);
}

void UpFixture::TearDown() {
  // The client goes first, so it no longer talks to the control planes while they are stopped.
  up_.reset();
  for (auto& cp : control_planes_) {
    // Each control plane gets up to 10 seconds; a non-zero exit fails the test and shows its
    // stderr.
    ProcessOutcome o = cp->Stop(seconds(10));
    EXPECT_EQ(o.exit_status, 0) << "control plane did not stop cleanly: " << o.err;
  }
  control_planes_.clear();
  for (auto& node : trojan_nodes_) node->Stop();
}

std::uint16_t UpFixture::StartTrojanNode(const std::string& password) {
  auto node = testing_support::TrojanServer::Start(
      {.cert = {.cert_pem = ReadText(tls_->cert_file), .key_pem = ReadText(tls_->key_file)},
       .passwords = {password},
       .fallback_port = origin_->port()});
  if (!node) {
    // A test cannot go on without it, and a port has to be returned.
    std::fprintf(stderr, "cannot start a trojan server: %s\n", node.error().message().c_str());
    std::abort();
  }
  trojan_nodes_.push_back(std::move(*node));
  // The port of the node just appended; the unique_ptr keeps it alive until TearDown.
  return trojan_nodes_.back()->port();
}

std::string UpFixture::TrojanNodeEntry(const std::string& id, std::uint16_t port,
                                       const std::string& password) {
  // Only the CA root is JSON-escaped; `id` and `password` are spliced in as they are, so they must
  // need no escaping.
  return R"({"id": ")" + id + R"(", "transport": "trojan", "addr": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "sni": "localhost", "password": ")" + password +
         R"(", "tls_cert": )" + RootJson() + "}";
}

ControlPlane& UpFixture::StartControlPlane(const std::vector<std::string>& nodes) {
  std::string list;
  // Joins with ", " and no leading separator: {"a", "b"} gives "a, b", and no nodes gives an empty
  // "nodes" array.
  for (const std::string& node : nodes) list += (list.empty() ? "" : ", ") + node;
  // One step answering with a bundle signed by the "signing" key, issued 60 seconds ago, for
  // kIdentity.
  const std::string script =
      std::string(R"({"keys": {"signing": ")") + kSigningSeed + R"("}, "identity": {"id": ")" +
      kIdentity + R"(", "secret": ")" + kSecret +
      R"("}, "steps": [{"answer": "bundle", "key": "signing", "iat_from_now": -60,
           "bundle": {"v": 1, "exp": 4102444800, "identity_id": ")" +
      kIdentity + R"(", "nodes": [)" + list + "]}}]}";
  // The vector holds unique_ptrs, so the returned reference stays valid when later control planes
  // make it grow.
  control_planes_.push_back(ControlPlane::MustStart(*tls_, script));
  return *control_planes_.back();
}

std::vector<std::string> UpFixture::Env(const ControlPlane& cp,
                                        const std::vector<std::string>& extra) const {
  // SSL_CERT_FILE makes the test CA the only trusted root, and HOME and the state directory sit in
  // this test's temp directory.
  std::vector<std::string> env = {
      "VELN_CONTROL_URL=" + cp.url(),
      std::string("VELN_IDENTITY_ID=") + kIdentity,
      std::string("VELN_IDENTITY_SECRET=") + kSecret,
      "VELN_SIGNING_PUBKEY=" + SigningPublicKey(kSigningSeed),
      "VELN_STATE_DIR=" + tmp_.Path("state"),
      "VELN_HTTP_TIMEOUT=10",
      "VELN_SOCKS_PORT=" + std::to_string(socks_port_),
      "SSL_CERT_FILE=" + tls_->ca_file,
      "HOME=" + tmp_.path(),
  };
  // `extra` comes after the defaults, then the sanitizer settings last.
  env.insert(env.end(), extra.begin(), extra.end());
  for (std::string& e : SanitizerEnv()) env.push_back(std::move(e));
  return env;
}

bool UpFixture::StartUp(const std::vector<std::string>& env) {
  auto run = UpRun::Start(env);
  if (!run) {
    ADD_FAILURE() << "cannot start veln-client: " << run.error().message();
    return false;
  }
  up_ = std::move(*run);
  const std::string line = SocksLine();
  // The exact line, newline included, so a half-written line never matches; up to 60 seconds.
  if (up_->WaitUntil([&] { return up_->Out().find(line) != std::string::npos; }, seconds(60))) {
    return true;
  }
  ADD_FAILURE() << "no SOCKS5 line; stdout: " << up_->Out() << "\nstderr: " << up_->Err();
  return false;
}

bool UpFixture::StartTunnel(const std::vector<std::string>& nodes,
                            const std::vector<std::string>& extra) {
  return StartUp(Env(StartControlPlane(nodes), extra));
}

ProcessOutcome UpFixture::StopUp(const std::vector<std::string>& hidden) {
  // SIGINT, then up to 15 seconds; a clean stop prints "stopping..." as the last stdout line.
  ProcessOutcome o = up_->Stop(SIGINT, seconds(15));
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("\nstopping...\n")) << o.out;
  // kSecret is always checked, besides the caller's `hidden`, on both stdout and stderr.
  std::vector<std::string> secrets = hidden;
  secrets.emplace_back(kSecret);
  for (const std::string& s : secrets) {
    EXPECT_EQ(o.out.find(s), std::string::npos) << "shown: " << s;
    EXPECT_EQ(o.err.find(s), std::string::npos) << "shown: " << s;
  }
  return o;
}

std::string UpFixture::SocksLine() const {
  // Must match what `up` prints character for character, the three spaces included.
  return "SOCKS5: 127.0.0.1:" + std::to_string(socks_port_) + "   (Ctrl-C to stop)\n";
}

std::vector<std::string> UpFixture::Socks() const {
  // With --socks5-hostname curl leaves name resolution to the proxy, so "localhost" is resolved by
  // `up`.
  return {"--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port_)};
}

Fetched UpFixture::Fetch(const std::string& url, const std::vector<std::string>& args,
                         const std::string& file, int max_seconds) {
  std::vector<std::string> all = Socks();
  all.insert(all.end(), args.begin(), args.end());
  return Curl(all, url, tmp_.Path(file), max_seconds);
}

std::string UpFixture::OriginUrl(const std::string& path, const std::string& host) const {
  return "http://" + host + ":" + std::to_string(origin_->port()) + path;
}

std::string UpFixture::RootJson() {
  // The CA PEM becomes one JSON string, its newlines escaped.
  return json::Write(json::Value::String(ReadText(tls_->ca_file)));
}

std::unique_ptr<Port443> Port443::Start(const std::string& ip, std::uint16_t to) {
  auto ln = altls::Listener::Listen(ip, 443);
  // Null when port 443 cannot be bound there; VelnSites::Start retries.
  if (!ln) return nullptr;
  auto p = std::unique_ptr<Port443>(new Port443(std::move(*ln)));
  const std::string target = "127.0.0.1:" + std::to_string(to);
  // The raw listener pointer stays valid because the destructor closes the listener and joins this
  // thread before ln_ is destroyed.
  p->accepting_ = std::thread([l = p->ln_.get(), target] {
    for (;;) {
      base::Result<altls::Conn> in = l->Accept();
      // Accept fails once Close is called, which ends the loop.
      if (!in) return;
      // One detached thread per connection: it dials the target with a 5-second deadline and pipes
      // both ways; if the dial fails the accepted connection is simply dropped.
      std::thread([c = std::move(*in), target]() mutable {
        auto out = platform::socks5::DialTCP(target, std::chrono::steady_clock::now() + seconds(5));
        if (out) altls::pipe(c, *out);
      }).detach();
    }
  });
  return p;
}

Port443::~Port443() {
  // Close must come first: it makes the blocked Accept return, without which join would never end.
  ln_->Close();
  accepting_.join();
}

std::string VelnSites::Unavailable() {
  if (!testing_support::KnotServer::Available()) return "knotd is not installed";
  // Another test of the run may hold the ports for a while (ctest runs tests in parallel): wait
  // for them, bounded, before calling them unavailable.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    std::string busy;
    for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
      // The probe's listener is a temporary, released at the end of the statement; only the first
      // busy address is kept for the message.
      if (busy.empty() && !altls::Listener::Listen(ip, 443)) busy = ip;
    }
    if (busy.empty()) return "";
    // The deadline is checked only after a failed round, so a free pair is reported even when
    // found late.
    if (std::chrono::steady_clock::now() >= until) return "cannot listen on port 443 of " + busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

base::Result<std::unique_ptr<VelnSites>> VelnSites::Start(const std::string& zone_lines) {
  auto ca = testing_support::TestCa::Create();
  if (!ca) return ca.error().Wrap("make a CA");
  // Pins start empty and pointers null; an early return frees whatever was already started through
  // the unique_ptr.
  auto sites = std::unique_ptr<VelnSites>(new VelnSites{.ca = std::move(*ca),
                                                        .pin = "",
                                                        .other_pin = "",
                                                        .shop = nullptr,
                                                        .impostor = nullptr,
                                                        .shop443 = nullptr,
                                                        .fake443 = nullptr,
                                                        .dns = nullptr});
  // Both leaves come from the same CA; only their names and keys differ.
  auto good = sites->ca.Issue({.dns_names = {"shop.veln"}});
  if (!good) return good.error().Wrap("issue shop's leaf");
  auto bad = sites->ca.Issue({.dns_names = {"fake.veln"}});
  if (!bad) return bad.error().Wrap("issue the impostor's leaf");
  auto pin = testing_support::SpkiSha256Hex(good->cert_pem);
  if (!pin) return pin.error().Wrap("pin");
  sites->pin = *pin;
  auto other = testing_support::SpkiSha256Hex(bad->cert_pem);
  if (!other) return other.error().Wrap("pin");
  sites->other_pin = *other;
  auto shop = testing_support::HttpsServer::Start(*good, [](const testing_support::Incoming&) {
    return testing_support::Reply{
        200, {{"Content-Type", "text/html"}, {"Strict-Transport-Security", "max-age=600"}}, kPage};
  });
  if (!shop) return shop.error().Wrap("start shop");
  sites->shop = std::move(*shop);
  auto impostor = testing_support::HttpsServer::Start(*bad, [](const testing_support::Incoming&) {
    return testing_support::Reply{200, {{"Content-Type", "text/html"}}, kImpostorPage};
  });
  if (!impostor) return impostor.error().Wrap("start the impostor");
  sites->impostor = std::move(*impostor);
  // As in Unavailable: a test running beside this one may still hold the ports for a moment.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    // Only the forwarder still missing is retried, every 200 ms until both exist or 120 seconds
    // pass.
    if (!sites->shop443) sites->shop443 = Port443::Start("127.0.0.2", sites->shop->port());
    if (!sites->fake443) sites->fake443 = Port443::Start("127.0.0.3", sites->impostor->port());
    if ((sites->shop443 && sites->fake443) || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!sites->shop443 || !sites->fake443) {
    return base::Error::Msg("cannot listen on port 443 of 127.0.0.2 and .3");
  }
  // Both TLSA records (3 1 1: a SHA-256 of the leaf's public key) carry shop's pin, so fake.veln's
  // record names a key its impostor does not hold; `zone_lines` follow verbatim after the final
  // newline.
  const std::string zone =
      "$ORIGIN veln.\n$TTL 300\n"
      "@ IN SOA ns.veln. admin.veln. 1 3600 600 86400 60\n"
      "@ IN NS ns.veln.\n"
      "ns IN A 127.0.0.1\n"
      "shop IN A 127.0.0.2\n"
      "_443._tcp.shop IN TLSA 3 1 1 " +
      sites->pin +
      "\n"
      "fake IN A 127.0.0.3\n"
      "_443._tcp.fake IN TLSA 3 1 1 " +
      sites->pin + "\n" + zone_lines;
  auto dns = testing_support::KnotServer::Start({{"veln", zone}});
  if (!dns) return dns.error().Wrap("start the resolver");
  sites->dns = std::move(*dns);
  return sites;
}

}  // namespace integration
