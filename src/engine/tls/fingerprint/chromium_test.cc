// Compares the "chrome" hello with what the real browser on this machine sends: headless
// Chromium with a fresh profile opens https://localhost:<port>/ against a listener that only
// reads the first record and closes; and, for a resumed session, against a real TLS 1.3 server
// that issues tickets, with the test root trusted in the browser's own certificate database.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "engine/tls/fingerprint/client_hello.h"
#include "engine/tls/fingerprint/hello_builder.h"
#include "engine/tls/fingerprint/hello_listener.h"
#include "engine/tls/fingerprint/profile.h"
#include "engine/tls/tls13/key_schedule.h"
#include "platform/fs/fs.h"
#include "testing/process.h"
#include "testing/recording_tls_server.h"
#include "testing/test_ca.h"
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace engine::tls::fingerprint {
namespace {

using Bytes = HelloListener::Bytes;

// The test fails rather than skips when this binary is missing or not executable.
constexpr char kChromium[] = "/usr/bin/chromium";
// This bounds each ReadHello in the first test and each 100 ms polling loop in the second. A
// browser that never connects therefore fails the test after about a minute instead of hanging it.
constexpr int kWaitMs = 60'000;  // browser start-up on a loaded machine included
// Two hellos are read from the same browser and each is checked on its own, so a pass does not
// rest on the GREASE values or extension order of a single connection.
constexpr int kHellos = 2;

TEST(ChromiumTest, ChromeProfileMatchesTheInstalledBrowser) {
  ASSERT_EQ(::access(kChromium, X_OK), 0)
      << kChromium << " is missing: run scripts/setup.sh to install chromium";
  HelloListener listener;
  // Port 0 means the listener has no bound socket, and the URL built from it would point nowhere.
  ASSERT_NE(listener.port(), 0);
  // A new directory per run serves as both the browser profile and HOME, so no session, setting or
  // certificate saved by an earlier run can change what the browser sends.
  base::Result<platform::fs::TempDir> profile_dir = platform::fs::TempDir::Create("veln-chromium-");
  ASSERT_TRUE(profile_dir.has_value());

  // As few flags as a headless run in a container needs, so that the hello is the one users'
  // browsers send.
  const std::string url = "https://localhost:" + std::to_string(listener.port()) + "/";
  // The environment holds only HOME and PATH, so nothing from the test runner's own environment
  // reaches the browser.
  base::Result<testing_support::Process> browser = testing_support::Process::Start(
      {kChromium, "--headless=new", "--no-sandbox", "--no-first-run", "--disable-gpu",
       "--user-data-dir=" + profile_dir->path(), url},
      {"HOME=" + profile_dir->path(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(browser.has_value()) << browser.error().message();
  // This runs on every way out of the test, including a failed ASSERT that returns early, so the
  // browser never outlives the test.
  base::ScopeExit stop([&] {
    browser->Signal(SIGTERM);
    browser->Wait(std::chrono::seconds(15));  // killed if it does not stop in time
  });

  std::vector<ParsedClientHello> captured;
  for (int i = 0; i < kHellos; ++i) {
    // Blocks for up to kWaitMs. An empty result means no hello arrived in time, and the browser's
    // stderr is printed because start-up failures show only there.
    std::optional<Bytes> message = listener.ReadHello(kWaitMs);
    ASSERT_TRUE(message.has_value()) << "no ClientHello from chromium; its stderr:\n"
                                     << browser->ErrSoFar();
    // Bytes 1 and 2 of the TLS record header are the record-layer version; the browser's first
    // record must carry 03 01, whatever versions the hello itself offers.
    EXPECT_EQ(listener.last_record_header()[1], 0x03);
    EXPECT_EQ(listener.last_record_header()[2], 0x01);
    base::Result<ParsedClientHello> h = ParseClientHello(*message);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    captured.push_back(std::move(*h));
  }

  // Our hello is built for the same host name the browser used and with the profile's own ALPN, so
  // only per-connection random choices should differ.
  base::Result<Profile> chrome = LookupProfile("chrome");
  ASSERT_TRUE(chrome.has_value());
  base::Result<tls13::OfferedHello> ours = BuildHello(*chrome, HelloParams{"localhost", {}});
  ASSERT_TRUE(ours.has_value());
  base::Result<ParsedClientHello> mine = ParseClientHello(ours->message);
  ASSERT_TRUE(mine.has_value());

  // GREASE values and Chrome's extension order change with every connection. Lists are therefore
  // compared with GREASE removed or types sorted, while sizes are compared with GREASE included,
  // which checks that both hellos put GREASE in the same lists.
  for (const ParsedClientHello& real : captured) {
    EXPECT_EQ(Ja4(real), Ja4(*mine))
        << "chromium: " << Ja4Raw(real) << "\nours:     " << Ja4Raw(*mine);
    // The value is pinned as well as compared, so the check also fails if the browser and our
    // profile drift together.
    EXPECT_EQ(Ja4(real), "t13d1517h2_8daaf6152771_cb7bf5808d99");
    EXPECT_EQ(real.cipher_suites.size(), mine->cipher_suites.size());
    EXPECT_EQ(NoGrease(real.cipher_suites), NoGrease(mine->cipher_suites));
    EXPECT_EQ(SortedTypes(real), SortedTypes(*mine));
    EXPECT_EQ(real.signature_algorithms.size(), mine->signature_algorithms.size());
    EXPECT_EQ(NoGrease(real.signature_algorithms), NoGrease(mine->signature_algorithms));
    // Only whether each list starts with GREASE is compared, since the GREASE value itself is
    // random.
    EXPECT_EQ(IsGrease(real.signature_algorithms.front()),
              IsGrease(mine->signature_algorithms.front()));
    EXPECT_EQ(real.supported_groups.size(), mine->supported_groups.size());
    EXPECT_EQ(NoGrease(real.supported_groups), NoGrease(mine->supported_groups));
    EXPECT_EQ(real.supported_versions.size(), mine->supported_versions.size());
    EXPECT_EQ(NoGrease(real.supported_versions), NoGrease(mine->supported_versions));
    EXPECT_EQ(KeyShares(real), KeyShares(*mine));
    EXPECT_EQ(real.alpn, mine->alpn);
    // Only the length of the browser's session id is checked; its bytes are random per connection.
    EXPECT_EQ(real.session_id.size(), 32u);
    // In the browser's unpadded hello, both the first and the last extension are GREASE.
    EXPECT_TRUE(IsGrease(real.extensions.front().type));
    EXPECT_TRUE(IsGrease(real.extensions.back().type));

    // Bodies that carry no per-connection values must be byte-identical.
    EXPECT_EQ(DifferentBodies(real, *mine,
                              {0x000b, 0x0010, 0x0005, 0x0012, 0x0017, 0x0023, 0xff01, 0x002d,
                               0x001b, 0x44cd, 0xca34}),
              std::vector<std::uint16_t>{});
    // GREASE ECH: the fixed fields (type, KDF, AEAD) and the enc length agree; the payload size
    // is one of the four Chromium uses.
    const std::optional<EchFields> a = GreaseEch(real);
    // The GREASE ECH payload size is drawn per connection, so only the fixed header fields and the
    // enc length are compared directly.
    const std::optional<EchFields> b = GreaseEch(*mine);
    // An ASSERT inside the loop ends the whole test, so a hello without a readable GREASE ECH
    // stops all remaining comparisons.
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(std::tie(a->type, a->kdf, a->aead, a->enc_length),
              std::tie(b->type, b->kdf, b->aead, b->enc_length));
    const std::size_t payload = a->payload_length;
    // Only the browser's payload size is checked against the allowed sizes here; ours is checked
    // by CheckEch in the profile table test.
    EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
  }
}

// The pre_shared_key body's shape: identity lengths and binder lengths (RFC 8446 4.2.11).
struct PskShape {
  // Length of each identity in wire order, without its 2-byte prefix or its 4-byte age.
  std::vector<std::size_t> identities;
  // Length of each binder in wire order, without its 1-byte prefix.
  std::vector<std::size_t> binders;
};
// Keeps only lengths, so hellos with different tickets and keys can still be compared. Returns
// nullopt when the identity walk does not end exactly at the identities length, or when the
// binders vector does not end exactly at the end of the body.
std::optional<PskShape> ParsePsk(const Bytes& body) {
  PskShape out;
  std::size_t i = 0;
  // Big-endian 16-bit read at `at`; the callers check the bounds before reading.
  auto u16 = [&](std::size_t at) { return std::size_t{body[at]} << 8 | body[at + 1]; };
  // A body too short to hold the identities length is rejected before any read.
  if (body.size() < 2) return std::nullopt;
  const std::size_t ids_end = 2 + u16(0);
  // Each identity is a 2-byte length, the identity, then a 4-byte age. For a single 4-byte
  // identity the length field is 10, ids_end is 12, and one step moves i from 2 to 12.
  for (i = 2; i + 2 <= ids_end && ids_end <= body.size();) {
    const std::size_t n = u16(i);
    out.identities.push_back(n);
    i += 2 + n + 4;
  }
  // After the walk, i must sit exactly on ids_end, and the 2-byte binders length found there must
  // reach the end of the body exactly.
  if (i != ids_end || i + 2 > body.size() || i + 2 + u16(i) != body.size()) return std::nullopt;
  // Each binder is a 1-byte length followed by that many bytes; only the length is recorded.
  for (i += 2; i < body.size(); i += 1 + body[i]) out.binders.push_back(body[i]);
  return out;
}

// Headless Chromium opens a page whose two images come on fresh connections (the server closes
// after each answer), so a later connection resumes the first one's session.
TEST(ChromiumTest, ResumedHelloMatchesTheInstalledBrowser) {
  ASSERT_EQ(::access(kChromium, X_OK), 0)
      << kChromium << " is missing: run scripts/setup.sh to install chromium";
  constexpr char kCertutil[] = "/usr/bin/certutil";
  // certutil builds the browser's certificate database below. Without it the browser would not
  // trust the test server, so no session would exist to resume.
  ASSERT_EQ(::access(kCertutil, X_OK), 0) << "certutil is missing: run scripts/setup.sh";
  // The test CA issues the server's leaf certificate; its root is the certificate the browser is
  // told to trust.
  base::Result<testing_support::TestCa> ca = testing_support::TestCa::Create();
  ASSERT_TRUE(ca.has_value());
  base::Result<testing_support::CertKeyPem> leaf = ca->Issue();
  ASSERT_TRUE(leaf.has_value());
  base::Result<platform::fs::TempDir> home = platform::fs::TempDir::Create("veln-chromium-");
  ASSERT_TRUE(home.has_value());
  // The root is written to a PEM file because certutil's -i option reads the certificate to import
  // from a file.
  ASSERT_TRUE(ca->WriteCertFile(home->Path("root.pem")).has_value());
  // The browser's own trust store: an NSS database in its home directory.
  const std::string db = "sql:" + home->path() + "/.pki/nssdb";
  ASSERT_TRUE(platform::fs::MkdirAll(home->path() + "/.pki/nssdb", 0700).has_value());
  // certutil and the browser run with the same HOME, so the database written here is the one the
  // browser reads.
  const std::vector<std::string> env = {"HOME=" + home->path(), "PATH=/usr/bin:/bin"};
  // The order matters. -N first creates an empty database without a password, and only then can -A
  // add the root with the trust flags C,,, which mark it as a CA trusted for TLS servers.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kCertutil, "-d", db, "-N", "--empty-password"},
        std::vector<std::string>{kCertutil, "-d", db, "-A", "-t", "C,,", "-n", "veln test root",
                                 "-i", home->Path("root.pem")}}) {
    base::Result<testing_support::ProcessOutcome> r =
        testing_support::RunProcess(argv, env, std::chrono::seconds(30));
    // Prints certutil's stderr when it ran and failed, or the start error when it could not run at
    // all.
    ASSERT_TRUE(r.has_value() && r->exit_status == 0) << (r ? r->err : r.error().message());
  }

  // The server records every ClientHello it receives. close_after_reply pushes each of the page's
  // two images onto a new connection, and those later connections are the ones that can offer the
  // first session's ticket.
  base::Result<std::unique_ptr<testing_support::RecordingTlsServer>> server =
      testing_support::RecordingTlsServer::Start(
          {.cert = *leaf,
           .alpn = {"http/1.1"},
           .page = "<!doctype html><img src=\"/a.png\"><img src=\"/b.png\"><p>site\n",
           .close_after_reply = true});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string url = "https://localhost:" + std::to_string((*server)->port()) + "/";
  // The browser profile lives inside the same home, so one temporary directory holds the trust
  // store, the root file and the profile.
  base::Result<testing_support::Process> browser = testing_support::Process::Start(
      {kChromium, "--headless=new", "--no-sandbox", "--no-first-run", "--disable-gpu",
       "--user-data-dir=" + home->Path("profile"), url},
      env);
  ASSERT_TRUE(browser.has_value()) << browser.error().message();
  base::ScopeExit stop([&] {
    browser->Signal(SIGTERM);
    browser->Wait(std::chrono::seconds(15));
  });
  std::optional<ParsedClientHello> real;
  // Polls every 100 ms for up to kWaitMs. Each pass reparses every hello recorded so far and keeps
  // one that carries pre_shared_key, which marks a resumption offer; if several do, the last one
  // in that snapshot wins.
  for (int waited = 0; waited < kWaitMs && !real; waited += 100) {
    for (const Bytes& message : (*server)->ClientHellos()) {
      base::Result<ParsedClientHello> h = ParseClientHello(message);
      if (h && h->Find(kExtPreSharedKey) != nullptr) real = std::move(*h);
    }
    if (!real) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(real.has_value()) << "chromium never resumed a session; its stderr:\n"
                                << browser->ErrSoFar();
  // The server took the PSK (its handshake may finish a moment after the hello was recorded).
  bool server_resumed = false;
  // Resumed() has one flag per connection; any true flag means the server accepted a PSK on that
  // connection.
  for (int waited = 0; waited < kWaitMs && !server_resumed; waited += 100) {
    const std::vector<bool> resumed = (*server)->Resumed();
    server_resumed = std::find(resumed.begin(), resumed.end(), true) != resumed.end();
    if (!server_resumed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // EXPECT rather than ASSERT, so the hello comparisons below still run when the server never
  // confirms resumption.
  EXPECT_TRUE(server_resumed);

  // The checks below compare only counts and binder lengths in pre_shared_key, so the psk and
  // ticket contents do not matter. The suite does matter: SHA-256 gives the 32-byte binder that
  // the browser's session uses.
  tls13::SessionTicket ticket;
  ticket.cipher_suite = tls13::kTlsAes128GcmSha256;
  ticket.psk = tls13::SecretBytes(Bytes(32, 1));
  ticket.ticket = Bytes(200, 2);
  ticket.lifetime = std::chrono::seconds(7200);
  // Received now, with a two-hour lifetime, so the builder sees an unexpired ticket and offers it.
  ticket.received = tls13::SessionTicket::Clock::now();
  base::Result<Profile> chrome = LookupProfile("chrome");
  ASSERT_TRUE(chrome.has_value());
  HelloParams params{"localhost", {}};
  // resume is a pointer, so `ticket` must stay alive until BuildHello returns.
  params.resume = &ticket;
  base::Result<tls13::OfferedHello> ours = BuildHello(*chrome, params);
  ASSERT_TRUE(ours.has_value());
  base::Result<ParsedClientHello> mine = ParseClientHello(ours->message);
  ASSERT_TRUE(mine.has_value());

  EXPECT_EQ(Ja4(*real), Ja4(*mine)) << "chromium: " << Ja4Raw(*real) << "\nours:     " << Ja4Raw(*mine);
  EXPECT_EQ(SortedTypes(*real), SortedTypes(*mine));
  EXPECT_EQ(KeyShares(*real), KeyShares(*mine));
  // Only lengths are compared, because both session ids are random.
  EXPECT_EQ(real->session_id.size(), mine->session_id.size());
  // Both end with a GREASE extension and then pre_shared_key.
  for (const ParsedClientHello* h : {&*real, &*mine}) {
    // At least three extensions are needed so that the first, the last and the one before the last
    // are distinct.
    ASSERT_GE(h->extensions.size(), 3u);
    EXPECT_TRUE(IsGrease(h->extensions.front().type));
    EXPECT_EQ(h->extensions.back().type, kExtPreSharedKey);
    EXPECT_TRUE(IsGrease(h->extensions[h->extensions.size() - 2].type));
  }
  // These two bodies carry no per-connection data, so they must be identical byte for byte.
  for (std::uint16_t type : {std::uint16_t{0x002d}, std::uint16_t{0x0023}}) {
    ASSERT_TRUE(real->Find(type) != nullptr && mine->Find(type) != nullptr) << std::hex << type;
    EXPECT_EQ(real->Find(type)->body, mine->Find(type)->body) << std::hex << type;
  }
  // Both lookups are non-null here: the browser's hello was chosen for having pre_shared_key, and
  // the loop above checked that ours ends with it.
  std::optional<PskShape> a = ParsePsk(real->Find(kExtPreSharedKey)->body);
  std::optional<PskShape> b = ParsePsk(mine->Find(kExtPreSharedKey)->body);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The browser offers a single identity, and our hello must offer the same count.
  EXPECT_EQ(a->identities.size(), 1u);
  EXPECT_EQ(a->binders, (std::vector<std::size_t>{32}));  // the session's suite, 0x1301
  EXPECT_EQ(b->identities.size(), a->identities.size());
  EXPECT_EQ(b->binders, a->binders);
}

}  // namespace
}  // namespace engine::tls::fingerprint
