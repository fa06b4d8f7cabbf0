// Checks payloads and signature checks against records signed by testdata/independent_signer.py,
// which builds the signed bytes from the rules on its own. The signer runs as a test fixture and
// leaves its output in the directory named by VELN_SIGNED_DIR.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "bundle/canonical.h"
#include "bundle/directory.h"
#include "bundle/notice.h"
#include "bundle/verify.h"
#include "platform/json/json.h"

namespace bundle {
namespace {

namespace json = platform::json;

// Reads one file the signer fixture left behind, in binary so that the bytes compare exactly. When
// VELN_SIGNED_DIR is unset it records a non-fatal failure and returns empty text, which the
// callers' own checks then reject.
std::string ReadSigned(const std::string& name) {
  const char* dir = std::getenv("VELN_SIGNED_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "VELN_SIGNED_DIR is not set; run through ctest";
    return "";
  }
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  // A missing file is reported here but still read, as empty text.
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class IndependentSignerTest : public ::testing::Test {
 protected:
  // Loads the signed bundle, both public keys, and the issue time and epoch the signer used. A
  // fatal failure in SetUp keeps the test body from running, so no field of a failed load is read.
  void SetUp() override {
    base::Result<Bundle> b = DecodeBundle(ReadSigned("bundle.json"));
    ASSERT_TRUE(b) << b.error().message();
    bundle_ = *b;
    const std::optional<PublicKey> signing = PublicKeyFromBase64(ReadSigned("signing_pubkey.txt"));
    const std::optional<PublicKey> governance =
        PublicKeyFromBase64(ReadSigned("governance_pubkey.txt"));
    ASSERT_TRUE(signing && governance);
    signing_ = *signing;
    governance_ = *governance;
    base::Result<json::Value> facts = json::Parse(ReadSigned("facts.json"));
    ASSERT_TRUE(facts);
    // Find and ToInt64 are dereferenced unchecked, so facts.json must hold integer "iat" and
    // "epoch" members.
    iat_ = *json::ToInt64(*facts->Find("iat"));
    epoch_ = *json::ToInt64(*facts->Find("epoch"));
  }

  Bundle bundle_;
  PublicKey signing_{};
  PublicKey governance_{};
  std::int64_t iat_ = 0;
  std::int64_t epoch_ = 0;
};

TEST_F(IndependentSignerTest, PayloadsMatchByteForByte) {
  // Each payload built here must equal, byte for byte, what the independent signer signed.
  EXPECT_EQ(*CanonicalPayload(bundle_), ReadSigned("bundle.payload"));
  ASSERT_TRUE(bundle_.DirectorySnapshot);
  EXPECT_EQ(canonicalSnapshotPayload(*bundle_.DirectorySnapshot), ReadSigned("snapshot.payload"));
  // The notice is kept as raw text, so decoding must not change a single byte of it.
  EXPECT_EQ(bundle_.ServiceNoticeRaw, ReadSigned("notice.json"));
  EXPECT_EQ(*CanonicalNoticePayload(bundle_.ServiceNoticeRaw), ReadSigned("notice.payload"));
}

TEST_F(IndependentSignerTest, EverythingVerifies) {
  // The pinned key plays no part while a governance key is in force.
  const PublicKey unrelated_pin{};
  base::Result<SigningKey> key = ResolveSigningKey(unrelated_pin, governance_, epoch_, bundle_);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->key, signing_);
  EXPECT_EQ(key->epoch, epoch_);
  // The window is inclusive: iat + DialableWindow still dials and one second later does not. This
  // relies on the bundle's Iat being the iat in facts.json.
  EXPECT_TRUE(Dialable(key->key, iat_ + DialableWindow, bundle_));
  EXPECT_FALSE(Dialable(key->key, iat_ + DialableWindow + 1, bundle_));

  base::Result<ServiceNotice> notice = VerifyServiceNotice(bundle_.ServiceNoticeRaw, key->key);
  ASSERT_TRUE(notice) << notice.error().message();
  EXPECT_EQ(notice->RecommendedVersion, "0.14.0");
  EXPECT_EQ(notice->Reason, "security");
  EXPECT_EQ(notice->ControlURL, "https://cp.example/v1?a=1&b=<2>");
  // The notice is signed with the signing key, so the governance key must not verify it.
  EXPECT_FALSE(VerifyServiceNotice(bundle_.ServiceNoticeRaw, governance_));

  // The cache file and the export read back to a bundle that still verifies.
  for (int indent : {0, 2}) {
    // Both the compact and the indented encodings must decode to a bundle whose signature, key
    // resolution and notice still verify, so the layout of the encoding never touches the signed
    // bytes.
    base::Result<Bundle> again = DecodeBundle(*EncodeBundle(bundle_, indent));
    ASSERT_TRUE(again);
    EXPECT_TRUE(signatureOK(signing_, *again)) << indent;
    EXPECT_TRUE(ResolveSigningKey(unrelated_pin, governance_, epoch_, *again)) << indent;
    EXPECT_TRUE(VerifyServiceNotice(again->ServiceNoticeRaw, signing_)) << indent;
  }
}

// The first five edits leave signatureOK true, so those members lie outside CanonicalPayload; the
// snapshot and the notice are checked by their own signatures below. The last five edits must
// break it, and this includes a formerly empty host and the order of the nodes.
TEST_F(IndependentSignerTest, CoveredMembersBreakTheSignature) {
  const struct {
    const char* name;
    std::function<void(Bundle&)> change;
    bool still_valid;
  } cases[] = {
      {"entitlements", [](Bundle& b) { b.Entitlements->SplitEnabled = false; }, true},
      {"node_tiers", [](Bundle& b) { b.NodeTiers["edge3"] = "free"; }, true},
      {"zone_list_version", [](Bundle& b) { b.ZoneListVersion++; }, true},
      {"service_notice", [](Bundle& b) { b.ServiceNoticeRaw.clear(); }, true},
      {"directory_snapshot", [](Bundle& b) { b.DirectorySnapshot->Epoch++; }, true},
      {"country", [](Bundle& b) { b.Nodes[0].Country = "DE"; }, false},
      {"empty host", [](Bundle& b) { b.Nodes[1].Host = "x"; }, false},
      {"v", [](Bundle& b) { b.V++; }, false},
      {"snowflake value",
       [](Bundle& b) { b.FirstContact.Snowflake->Set("port", json::Value::Double(444)); }, false},
      {"node order", [](Bundle& b) { std::swap(b.Nodes[0], b.Nodes[1]); }, false},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so no case sees another's change.
    Bundle b = bundle_;
    c.change(b);
    EXPECT_EQ(signatureOK(signing_, b), c.still_valid) << c.name;
  }

  DirectorySnapshot s = *bundle_.DirectorySnapshot;
  ASSERT_TRUE(VerifySnapshot(s, epoch_, governance_));
  // Dropping a gateway key changes what the snapshot signature covers.
  s.GatewayKeys.pop_back();
  EXPECT_FALSE(VerifySnapshot(s, epoch_, governance_));

  std::string notice = bundle_.ServiceNoticeRaw;
  // The signature is over the notice's exact text, so rewriting "1.50" as "1.5", an equal number,
  // must still fail; the raw notice must contain "1.50".
  notice.replace(notice.find("1.50"), 4, "1.5");  // the same number, other text
  EXPECT_FALSE(VerifyServiceNotice(notice, signing_));
}

}  // namespace
}  // namespace bundle
