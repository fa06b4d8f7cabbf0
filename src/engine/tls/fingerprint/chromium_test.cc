// Compares the "chrome" hello with what the real browser on this machine sends: headless
// Chromium with a fresh profile opens https://localhost:<port>/ against a listener that only
// reads the first record and closes.
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "engine/tls/fingerprint/client_hello.h"
#include "engine/tls/fingerprint/hello_builder.h"
#include "engine/tls/fingerprint/profile.h"
#include "platform/fs/fs.h"
#include "testing/process.h"
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine::tls::fingerprint {
namespace {

using Bytes = std::vector<std::uint8_t>;
using U16s = std::vector<std::uint16_t>;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr int kWaitMs = 60'000;  // browser start-up on a loaded machine included
constexpr int kHellos = 2;

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

  // Accepts one connection and returns the handshake message inside its first record, or nullopt
  // on timeout or a short read.
  std::optional<Bytes> ReadHello(int timeout_ms) const {
    if (!Ready(fd_, timeout_ms)) return std::nullopt;
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return std::nullopt;
    base::ScopeExit close_conn([conn] { ::close(conn); });
    Bytes record;
    std::size_t want = 5;
    while (record.size() < want) {  // bounded: each pass reads at least one byte or returns
      if (!Ready(conn, timeout_ms)) return std::nullopt;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(conn, buf, std::min(sizeof buf, want - record.size()), 0);
      if (n <= 0) return std::nullopt;
      record.insert(record.end(), buf, buf + n);
      if (record.size() == 5) {
        if (record[0] != 0x16) return std::nullopt;
        want = 5 + (std::size_t{record[3]} << 8 | record[4]);
      }
    }
    record_header_.assign(record.begin(), record.begin() + 5);
    return Bytes(record.begin() + 5, record.end());
  }

  Bytes last_record_header() const { return record_header_; }

 private:
  static bool Ready(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }

  int fd_ = -1;
  int port_ = 0;
  mutable Bytes record_header_;
};

U16s NoGrease(const U16s& v) {
  U16s out;
  for (std::uint16_t x : v) {
    if (!IsGrease(x)) out.push_back(x);
  }
  return out;
}

U16s SortedTypes(const ParsedClientHello& h) {
  U16s out;
  for (const HelloExtension& e : h.extensions) {
    if (!IsGrease(e.type)) out.push_back(e.type);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::uint16_t, std::size_t>> KeyShares(const ParsedClientHello& h) {
  std::vector<std::pair<std::uint16_t, std::size_t>> out;
  for (const HelloKeyShare& s : h.key_shares) {
    out.emplace_back(IsGrease(s.group) ? kGrease : s.group, s.key.size());
  }
  return out;
}

TEST(ChromiumTest, ChromeProfileMatchesTheInstalledBrowser) {
  ASSERT_EQ(::access(kChromium, X_OK), 0)
      << kChromium << " is missing: run scripts/setup.sh to install chromium";
  Listener listener;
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
    for (std::uint16_t type :
         std::initializer_list<std::uint16_t>{0x000b, 0x0010, 0x0005, 0x0012, 0x0017, 0x0023,
                                              0xff01, 0x002d, 0x001b, 0x44cd, 0xca34}) {
      const HelloExtension* a = real.Find(type);
      const HelloExtension* b = mine->Find(type);
      ASSERT_TRUE(a != nullptr && b != nullptr) << std::hex << type;
      EXPECT_EQ(a->body, b->body) << std::hex << type;
    }
    // GREASE ECH: the fixed fields (type, KDF, AEAD) and the enc length agree; the payload size
    // is one of the four Chromium uses.
    const HelloExtension* a = real.Find(0xfe0d);
    const HelloExtension* b = mine->Find(0xfe0d);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ASSERT_GE(a->body.size(), 42u);
    EXPECT_TRUE(std::equal(a->body.begin(), a->body.begin() + 5, b->body.begin()));
    EXPECT_TRUE(std::equal(a->body.begin() + 6, a->body.begin() + 8, b->body.begin() + 6));
    const std::size_t payload = a->body.size() - 42;
    EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
  }
}

}  // namespace
}  // namespace engine::tls::fingerprint
