// Compares the "firefox" hello with what the installed Firefox ESR sends: headless, with a fresh
// profile, it opens https://localhost:<port>/ against a listener that only reads the first record
// of each connection and closes it. Firefox does not permute its extensions, so their wire order
// is compared too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tls/fingerprint/client_hello.h"
#include "engine/tls/fingerprint/hello_builder.h"
#include "engine/tls/fingerprint/hello_listener.h"
#include "engine/tls/fingerprint/profile.h"
#include "platform/fs/fs.h"
#include "testing/browser.h"

namespace engine::tls::fingerprint {
namespace {

using Bytes = HelloListener::Bytes;

constexpr int kWaitMs = 60'000;  // browser start-up on a loaded machine included
constexpr std::uint16_t kX25519 = 0x001d;
constexpr std::uint16_t kX25519MlKem768 = 0x11ec;

// The X25519 share sent on its own, and whether the hybrid share ends with that same key.
bool HybridEndsWithX25519(const ParsedClientHello& h) {
  const HelloKeyShare* x25519 = nullptr;
  const HelloKeyShare* hybrid = nullptr;
  for (const HelloKeyShare& s : h.key_shares) {
    if (s.group == kX25519) x25519 = &s;
    if (s.group == kX25519MlKem768) hybrid = &s;
  }
  if (x25519 == nullptr || hybrid == nullptr || hybrid->key.size() < x25519->key.size()) {
    return false;
  }
  return std::equal(x25519->key.begin(), x25519->key.end(),
                    hybrid->key.end() - static_cast<std::ptrdiff_t>(x25519->key.size()));
}

TEST(FirefoxTest, FirefoxProfileMatchesTheInstalledBrowser) {
  if (!testing_support::FirefoxAvailable()) {
    GTEST_SKIP() << testing_support::kFirefoxPath << " is not installed (scripts/setup.sh)";
  }
  auto listener = std::make_unique<HelloListener>();
  ASSERT_NE(listener->port(), 0);
  base::Result<platform::fs::TempDir> home = platform::fs::TempDir::Create("veln-firefox-");
  ASSERT_TRUE(home.has_value());
  base::Result<std::string> profile = testing_support::CreateFirefoxProfile(home->path(), "hello");
  ASSERT_TRUE(profile.has_value()) << profile.error().message();

  const std::string url = "https://localhost:" + std::to_string(listener->port()) + "/";
  // The page never loads, and Firefox never ends a screenshot run by itself then: the run is
  // stopped once the hello is in.
  std::atomic<bool> read{false};
  base::Result<testing_support::BrowserRun> run = base::Error::Msg("not run");
  std::thread browser([&] {
    run = testing_support::FirefoxScreenshot(
        url, home->Path("shot.png"),
        {.home = home->path(),
         .profile = *profile,
         .stop_when = [&](const std::string&) { return read.load(); },
         .deadline = std::chrono::milliseconds(kWaitMs)});
  });
  // Only the first connection's hello: after a connection that ends mid-handshake Firefox
  // retries with a reduced hello (no compress_certificate), which is not what a site sees.
  std::optional<Bytes> message = listener->ReadHello(kWaitMs);
  read = true;
  browser.join();
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(message.has_value()) << "no ClientHello from firefox; its stderr:\n" << run->err;
  const Bytes header = listener->last_record_header();
  base::Result<ParsedClientHello> parsed = ParseClientHello(*message);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const std::vector<ParsedClientHello> captured = {std::move(*parsed)};
  const std::vector<Bytes> headers = {header};

  base::Result<Profile> firefox = LookupProfile("firefox");
  ASSERT_TRUE(firefox.has_value());
  base::Result<tls13::OfferedHello> ours = BuildHello(*firefox, HelloParams{"localhost", {}});
  ASSERT_TRUE(ours.has_value());
  base::Result<ParsedClientHello> mine = ParseClientHello(ours->message);
  ASSERT_TRUE(mine.has_value());

  for (std::size_t i = 0; i < captured.size(); ++i) {
    const ParsedClientHello& real = captured[i];
    EXPECT_EQ(headers[i][1], 0x03);
    EXPECT_EQ(headers[i][2], 0x01);
    EXPECT_EQ(Ja4(real), Ja4(*mine))
        << "firefox: " << Ja4Raw(real) << "\nours:    " << Ja4Raw(*mine);
    EXPECT_EQ(Ja4(real), "t13d1617h2_86a278354501_3cbfd9057e0d") << Ja4Raw(real);
    EXPECT_EQ(real.legacy_version, mine->legacy_version);
    EXPECT_EQ(real.session_id.size(), mine->session_id.size());
    EXPECT_EQ(real.compression_methods, mine->compression_methods);
    // No GREASE anywhere, and everything in a fixed order.
    EXPECT_EQ(real.cipher_suites, mine->cipher_suites);
    EXPECT_EQ(WireTypes(real).size(), real.extensions.size());
    EXPECT_EQ(WireTypes(real), WireTypes(*mine));
    EXPECT_EQ(real.supported_groups, mine->supported_groups);
    EXPECT_EQ(real.signature_algorithms, mine->signature_algorithms);
    EXPECT_EQ(real.supported_versions, mine->supported_versions);
    EXPECT_EQ(real.ec_point_formats, mine->ec_point_formats);
    EXPECT_EQ(KeyShares(real), KeyShares(*mine));
    EXPECT_EQ(real.alpn, mine->alpn);
    EXPECT_EQ(HybridEndsWithX25519(real), HybridEndsWithX25519(*mine));

    // Bodies that carry no per-connection values must be byte-identical.
    EXPECT_EQ(DifferentBodies(real, *mine,
                              {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005,
                               0x0022, 0x0012, 0x002b, 0x000d, 0x002d, 0x001c, 0x001b}),
              std::vector<std::uint16_t>{});
    // GREASE ECH: the fixed fields, with an AEAD the profile draws from, and the same sizes.
    const std::optional<EchFields> a = GreaseEch(real);
    const std::optional<EchFields> b = GreaseEch(*mine);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(std::tie(a->type, a->kdf, a->enc_length, a->payload_length),
              std::tie(b->type, b->kdf, b->enc_length, b->payload_length));
    EXPECT_NE(std::find(firefox->ech_aeads.begin(), firefox->ech_aeads.end(), a->aead),
              firefox->ech_aeads.end())
        << a->aead;
  }
}

}  // namespace
}  // namespace engine::tls::fingerprint
