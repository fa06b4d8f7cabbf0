/*
 * Checks UpdateAdviceFor against notices written into a temporary state directory and signed with
 * Ed25519 keys derived from fixed seeds. StoreNotice builds a notice body, signs its canonical
 * payload and appends the signature, so a notice verifies under the pinned key unless a test signs
 * it with another key. One table covers which level wins, the exact version text advised and when
 * update-dismissed silences it. A second test shows that advice comes only from a notice that
 * verifies.
 */
#include "firstcontact/advice.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "firstcontact/state.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"

namespace firstcontact {
namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;

// A fixed fill byte gives the same key pair on every run. Different fill bytes give different
// keys, which the verification test relies on to produce a notice the pinned key rejects.
crypto::Ed25519KeyPair TestKey(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return *crypto::Ed25519FromSeed(seed);
}

// notice.json holding the given versions, signed by `key`.
void StoreNotice(const std::string& dir, const crypto::Ed25519KeyPair& key,
                 const std::string& critical, const std::string& recommended) {
  // The body is left open on purpose: the signature covers the closed object, then the sig field
  // is added after the same fields and the object is closed again.
  std::string body = R"({"reason":"security","issued_at":1700000000)";
  if (!critical.empty()) body += R"(,"critical_version":")" + critical + "\"";
  if (!recommended.empty()) body += R"(,"recommended_version":")" + recommended + "\"";
  const std::string sig = crypto::Base64Encode(
      *crypto::Ed25519Sign(key.seed, *bundle::CanonicalNoticePayload(body + "}")));
  ASSERT_TRUE(
      fs::WriteFile(stateFile(dir, "notice.json"), body + R"(,"sig":")" + sig + "\"}", 0600));
}

TEST(UpdateAdviceForTest, LevelsAndDismissal) {
  const crypto::Ed25519KeyPair key = TestKey(1);
  const std::string pinned = crypto::Base64Encode(key.public_key);
  const struct {
    const char* running;
    const char* critical;
    const char* recommended;
    std::optional<const char*> dismissed;  // content of update-dismissed, if present
    const char* level;
    const char* version;
  } cases[] = {
      {"0.13.0", "", "0.14.0", std::nullopt, "recommended", "0.14.0"},
      {"v0.14.0", "", "0.14.0", std::nullopt, "", ""},
      {"0.14", "", "0.14.0", std::nullopt, "", ""},
      {"0.13.0", "0.13.1", "0.14.0", std::nullopt, "critical", "0.13.1"},
      {"0.13.0", "0.12.0", "0.14.0", std::nullopt, "recommended", "0.14.0"},
      {"1.x", "9.0.0", "9.0.0", std::nullopt, "", ""},
      {"0.13.0", "1.2.3.4", "1.-2", std::nullopt, "", ""},
      // The user silences a recommended version by naming it.
      {"0.13.0", "", "0.14.0", "0.14.0\n", "", ""},
      {"0.13.0", "", "0.15.0", "0.14.0\n", "recommended", "0.15.0"},
      {"0.13.0", "", "0.14.0", "", "recommended", "0.14.0"},
      // Never a critical one.
      {"0.13.0", "0.13.1", "0.14.0", "0.13.1", "critical", "0.13.1"},
      {"0.13.0", "0.14.0", "", "0.14.0", "critical", "0.14.0"},
      // The advised text is the notice's own, and only that text silences it.
      {"0.13.0", "", "v0.14.0", std::nullopt, "recommended", "v0.14.0"},
      {"0.13.0", "", "v0.14.0", "0.14.0", "recommended", "v0.14.0"},
      {"0.13.0", "", "v0.14.0", " v0.14.0 ", "", ""},
  };
  // Each case gets a fresh directory, so no notice or dismissal file carries over from an earlier
  // case.
  for (const auto& c : cases) {
    base::Result<fs::TempDir> tmp = fs::TempDir::Create("veln-advice-");
    ASSERT_TRUE(tmp);
    const std::string dir = tmp->path();
    StoreNotice(dir, key, c.critical, c.recommended);
    if (c.dismissed) {
      ASSERT_TRUE(fs::WriteFile(tmp->Path("update-dismissed"), *c.dismissed, 0600));
    }
    const bundle::Advice a = UpdateAdviceFor(dir, c.running, pinned, "", -1);
    const std::string label =
        std::string(c.running) + " critical=" + c.critical + " recommended=" + c.recommended;
    EXPECT_EQ(a.level, c.level) << label;
    EXPECT_EQ(a.version, c.version) << label;
    // *c.level is the first character, so an empty expected level means no advice and therefore an
    // empty reason.
    EXPECT_EQ(a.reason, *c.level ? "security" : "") << label;
  }
}

TEST(UpdateAdviceForTest, OnlyFromAVerifiedNotice) {
  const crypto::Ed25519KeyPair key = TestKey(1);
  const std::string pinned = crypto::Base64Encode(key.public_key);
  base::Result<fs::TempDir> tmp = fs::TempDir::Create("veln-advice-");
  ASSERT_TRUE(tmp);
  const std::string dir = tmp->path();

  // Nothing is stored yet, so there is nothing to verify and no advice is given.
  EXPECT_EQ(UpdateAdviceFor(dir, "0.13.0", pinned, "", -1).level, "");
  // A notice signed by a different key fails against the pinned key and still gives no advice.
  StoreNotice(dir, TestKey(2), "", "0.14.0");
  EXPECT_EQ(UpdateAdviceFor(dir, "0.13.0", pinned, "", -1).level, "");
  StoreNotice(dir, key, "", "0.14.0");
  EXPECT_EQ(UpdateAdviceFor(dir, "0.13.0", pinned, "", -1).level, "recommended");
  // A malformed pinned key gives no advice even when the stored notice is correctly signed.
  EXPECT_EQ(UpdateAdviceFor(dir, "0.13.0", "junk", "", -1).level, "");
}

}  // namespace
}  // namespace firstcontact
