// Compares the "chrome" hello with what the real browser on this machine sends: headless
// Chromium with a fresh profile opens https://localhost:<port>/ against a listener that only
// reads the first record and closes.
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "engine/tls/fingerprint/client_hello.h"
#include "engine/tls/fingerprint/hello_builder.h"
#include "engine/tls/fingerprint/hello_listener.h"
#include "engine/tls/fingerprint/profile.h"
#include "platform/fs/fs.h"
#include "testing/process.h"
#include <signal.h>
#include <unistd.h>

namespace engine::tls::fingerprint {
namespace {

using Bytes = HelloListener::Bytes;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr int kWaitMs = 60'000;  // browser start-up on a loaded machine included
constexpr int kHellos = 2;

TEST(ChromiumTest, ChromeProfileMatchesTheInstalledBrowser) {
  ASSERT_EQ(::access(kChromium, X_OK), 0)
      << kChromium << " is missing: run scripts/setup.sh to install chromium";
  HelloListener listener;
  ASSERT_NE(listener.port(), 0);
  base::Result<platform::fs::TempDir> profile_dir = platform::fs::TempDir::Create("veln-chromium-");
  ASSERT_TRUE(profile_dir.has_value());

  // As few flags as a headless run in a container needs, so that the hello is the one users'
  // browsers send.
  const std::string url = "https://localhost:" + std::to_string(listener.port()) + "/";
  base::Result<testing_support::Process> browser = testing_support::Process::Start(
      {kChromium, "--headless=new", "--no-sandbox", "--no-first-run", "--disable-gpu",
       "--user-data-dir=" + profile_dir->path(), url},
      {"HOME=" + profile_dir->path(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(browser.has_value()) << browser.error().message();
  base::ScopeExit stop([&] {
    browser->Signal(SIGTERM);
    browser->Wait(std::chrono::seconds(15));  // killed if it does not stop in time
  });

  std::vector<ParsedClientHello> captured;
  for (int i = 0; i < kHellos; ++i) {
    std::optional<Bytes> message = listener.ReadHello(kWaitMs);
    ASSERT_TRUE(message.has_value()) << "no ClientHello from chromium; its stderr:\n"
                                     << browser->ErrSoFar();
    EXPECT_EQ(listener.last_record_header()[1], 0x03);
    EXPECT_EQ(listener.last_record_header()[2], 0x01);
    base::Result<ParsedClientHello> h = ParseClientHello(*message);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    captured.push_back(std::move(*h));
  }

  base::Result<Profile> chrome = LookupProfile("chrome");
  ASSERT_TRUE(chrome.has_value());
  base::Result<tls13::OfferedHello> ours = BuildHello(*chrome, HelloParams{"localhost", {}});
  ASSERT_TRUE(ours.has_value());
  base::Result<ParsedClientHello> mine = ParseClientHello(ours->message);
  ASSERT_TRUE(mine.has_value());

  for (const ParsedClientHello& real : captured) {
    EXPECT_EQ(Ja4(real), Ja4(*mine))
        << "chromium: " << Ja4Raw(real) << "\nours:     " << Ja4Raw(*mine);
    EXPECT_EQ(Ja4(real), "t13d1517h2_8daaf6152771_cb7bf5808d99");
    EXPECT_EQ(real.cipher_suites.size(), mine->cipher_suites.size());
    EXPECT_EQ(NoGrease(real.cipher_suites), NoGrease(mine->cipher_suites));
    EXPECT_EQ(SortedTypes(real), SortedTypes(*mine));
    EXPECT_EQ(real.signature_algorithms.size(), mine->signature_algorithms.size());
    EXPECT_EQ(NoGrease(real.signature_algorithms), NoGrease(mine->signature_algorithms));
    EXPECT_EQ(IsGrease(real.signature_algorithms.front()),
              IsGrease(mine->signature_algorithms.front()));
    EXPECT_EQ(real.supported_groups.size(), mine->supported_groups.size());
    EXPECT_EQ(NoGrease(real.supported_groups), NoGrease(mine->supported_groups));
    EXPECT_EQ(real.supported_versions.size(), mine->supported_versions.size());
    EXPECT_EQ(NoGrease(real.supported_versions), NoGrease(mine->supported_versions));
    EXPECT_EQ(KeyShares(real), KeyShares(*mine));
    EXPECT_EQ(real.alpn, mine->alpn);
    EXPECT_EQ(real.session_id.size(), 32u);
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
    const std::optional<EchFields> b = GreaseEch(*mine);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(std::tie(a->type, a->kdf, a->aead, a->enc_length),
              std::tie(b->type, b->kdf, b->aead, b->enc_length));
    const std::size_t payload = a->payload_length;
    EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
  }
}

}  // namespace
}  // namespace engine::tls::fingerprint
