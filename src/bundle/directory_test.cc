/*
 * Tests the snapshot payload layout, the order in which VerifySnapshot rejects snapshots, and how
 * ResolveSigningKey chooses between the pinned key and the attested key. Each seed is filled with
 * one repeated byte, so a given fill value yields the same key pair on every run. Signed makes
 * snapshots signed by a chosen governance key.
 */
#include "bundle/directory.h"

#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "platform/crypto/crypto.h"

namespace bundle {
namespace {

namespace crypto = platform::crypto;

crypto::Ed25519KeyPair TestKey(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return *crypto::Ed25519FromSeed(seed);
}

DirectorySnapshot Signed(const crypto::Ed25519KeyPair& governance, std::int64_t epoch,
                         std::string key_text) {
  DirectorySnapshot s{.ActiveSigningPubkeyB64 = std::move(key_text), .Epoch = epoch};
  // Sig is not part of canonicalSnapshotPayload. Signing before setting it therefore covers the
  // same bytes VerifySnapshot rebuilds.
  s.Sig = crypto::Base64Encode(*crypto::Ed25519Sign(governance.seed, canonicalSnapshotPayload(s)));
  return s;
}

TEST(SnapshotPayloadTest, LinesAndSortedGatewayCopy) {
  DirectorySnapshot s{.ActiveSigningPubkeyB64 = "a2V5", .Epoch = 12};
  EXPECT_EQ(canonicalSnapshotPayload(s), "veln-directory-v1\n12\na2V5");
  // An explicitly empty list must sign like no list, with no gateways line.
  s.GatewayKeys = {};
  EXPECT_EQ(canonicalSnapshotPayload(s), "veln-directory-v1\n12\na2V5");
  // A negative epoch is written with its minus sign. The duplicate "b" survives the sort.
  s.Epoch = -3;
  s.GatewayKeys = {"b", "a", "b"};
  EXPECT_EQ(canonicalSnapshotPayload(s), "veln-directory-v1\n-3\na2V5\ngateways\na\nb\nb");
  EXPECT_EQ(s.GatewayKeys, (std::vector<std::string>{"b", "a", "b"}));
}

TEST(VerifySnapshotTest, OrderOfChecksAndRollBack) {
  const crypto::Ed25519KeyPair governance = TestKey(3);
  // Each case expects either acceptance with key text "k" or exactly the given error. The cases
  // also pin the order of checks. An unsigned snapshot at epoch 1 with minimum 5 reports the
  // missing signature, not the rollback. The non-base64 case uses epoch 5 so it gets past the
  // epoch check. A minimum of -1 accepts epochs -1 and 0. The 63-byte signature decodes but cannot
  // verify, since Ed25519 signatures are 64 bytes.
  const struct {
    const char* name;
    DirectorySnapshot snapshot;
    std::int64_t min_epoch;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"epoch equals minimum", Signed(governance, 5, "k"), 5, nullptr},
      {"epoch below minimum", Signed(governance, 4, "k"), 5,
       "directory snapshot rolled back (epoch=4 < last_seen=5)"},
      {"no signature comes first", DirectorySnapshot{.Epoch = 1}, 5,
       "directory snapshot has no signature"},
      {"nothing seen: -1", Signed(governance, -1, "k"), -1, nullptr},
      {"nothing seen: 0", Signed(governance, 0, "k"), -1, nullptr},
      {"not base64", DirectorySnapshot{.Epoch = 5, .Sig = "abc"}, 5,
       "bad snapshot signature encoding: illegal base64 data at input byte 3"},
      {"63-byte signature",
       DirectorySnapshot{.Epoch = 5, .Sig = crypto::Base64Encode(std::string(63, 'x'))}, 5,
       "directory snapshot signature invalid"},
      {"signed by another key", Signed(TestKey(4), 5, "k"), 5,
       "directory snapshot signature invalid"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> r = VerifySnapshot(c.snapshot, c.min_epoch, governance.public_key);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, "k");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }

  // Gateway keys are covered by the signature.
  DirectorySnapshot s{.ActiveSigningPubkeyB64 = "k", .Epoch = 1, .GatewayKeys = {"b", "a"}};
  s.Sig = crypto::Base64Encode(*crypto::Ed25519Sign(governance.seed, canonicalSnapshotPayload(s)));
  EXPECT_TRUE(VerifySnapshot(s, 0, governance.public_key));
  // Adding a gateway key after signing must break verification, which shows the key list is inside
  // the signed bytes.
  s.GatewayKeys.push_back("c");
  EXPECT_FALSE(VerifySnapshot(s, 0, governance.public_key));
}

TEST(ResolveSigningKeyTest, PinnedOrAttested) {
  const crypto::Ed25519KeyPair pinned = TestKey(1);
  const crypto::Ed25519KeyPair active = TestKey(2);
  const crypto::Ed25519KeyPair governance = TestKey(3);
  const std::string active_b64 = crypto::Base64Encode(active.public_key);

  Bundle b;
  // Without a governance key any snapshot, even a rolled-back or unsigned one, is ignored.
  b.DirectorySnapshot = DirectorySnapshot{.Epoch = -100};
  // A minimum of 50 would reject epoch -100 if the snapshot were looked at at all.
  base::Result<SigningKey> r = ResolveSigningKey(pinned.public_key, std::nullopt, 50, b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, pinned.public_key);
  EXPECT_EQ(r->epoch, -1);

  b.DirectorySnapshot.reset();
  r = ResolveSigningKey(pinned.public_key, governance.public_key, 0, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "a governance key is configured but the bundle carries no directory snapshot");

  b.DirectorySnapshot = Signed(governance, 7, active_b64);
  r = ResolveSigningKey(pinned.public_key, governance.public_key, 7, b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, active.public_key);
  EXPECT_EQ(r->epoch, 7);

  // VerifySnapshot's rollback error reaches the caller unchanged.
  r = ResolveSigningKey(pinned.public_key, governance.public_key, 8, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "directory snapshot rolled back (epoch=7 < last_seen=8)");

  // The snapshot is validly signed, so only the attested text fails. It decodes to 31 bytes, one
  // short of an Ed25519 public key.
  b.DirectorySnapshot = Signed(governance, 7, crypto::Base64Encode(std::string(31, 'k')));
  r = ResolveSigningKey(pinned.public_key, governance.public_key, 0, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "directory snapshot attests an invalid signing key");
}

}  // namespace
}  // namespace bundle
