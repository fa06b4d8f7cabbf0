/*
 * Tests the notice payload, signature checking, record encoding and the displacement rule.
 * SignNotice splices a sig member in before the final brace, which needs the body to be an object
 * with at least one member. The payload leaves sig out, so the spliced text verifies.
 */
#include "bundle/notice.h"

#include <gtest/gtest.h>

#include "bundle/displacement.h"
#include "platform/crypto/crypto.h"

namespace bundle {
namespace {

namespace crypto = platform::crypto;

crypto::Ed25519KeyPair TestKey(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return *crypto::Ed25519FromSeed(seed);
}

// `body` is a notice without sig; returns it with a sig member signed over its payload.
std::string SignNotice(const crypto::Ed25519KeyPair& key, const std::string& body) {
  const std::string sig =
      crypto::Base64Encode(*crypto::Ed25519Sign(key.seed, *CanonicalNoticePayload(body)));
  return body.substr(0, body.rfind('}')) + R"(,"sig":")" + sig + "\"}";
}

TEST(NoticePayloadTest, WorkedExample) {
  const std::string want =
      "veln-notice-v1\n"
      R"({"issued_at":1700000000,"reason":"security","recommended_version":"0.14.0"})";
  // The 15-byte prefix line plus the 75-byte sorted object give 90 bytes. The sig member is gone,
  // and members run issued_at, reason, recommended_version.
  EXPECT_EQ(want.size(), 90u);
  EXPECT_EQ(*CanonicalNoticePayload(
                R"({"recommended_version":"0.14.0","reason":"security","issued_at":1700000000,)"
                R"("sig":"c2ln"})"),
            want);
}

TEST(NoticePayloadTest, NormalisesLayoutButKeepsNumberText) {
  const std::string want =
      "veln-notice-v1\n"
      R"({"SIG":"x","a":"A/<&>","n":[1.50,1e3,-0],"z":{"b":true,"c":null}})";
  for (const char* raw : {
           R"({"a":"A/<&>","n":[1.50,1e3,-0],"z":{"b":true,"c":null},"SIG":"x"})",
           R"( { "z" : { "c" : null , "b" : true } , "SIG":"x", "sig" : "dropped",
                 "n" : [ 1.50 , 1e3 , -0 ] , "a" : "\u0041\/\u003c\u0026>" } )",
       }) {
    base::Result<std::string> p = CanonicalNoticePayload(raw);
    ASSERT_TRUE(p) << raw;
    EXPECT_EQ(*p, want) << raw;
  }
  EXPECT_EQ(*CanonicalNoticePayload("null"), "veln-notice-v1\nnull");
  // Rejected inputs are an array, a string, truncated text, two values in a row, and empty input.
  for (const char* bad : {"[1]", R"("x")", "{", R"({"a":1} {})", ""}) {
    EXPECT_FALSE(CanonicalNoticePayload(bad)) << bad;
  }
}

TEST(VerifyServiceNoticeTest, Outcomes) {
  const crypto::Ed25519KeyPair key = TestKey(1);
  const std::string with_note = SignNotice(
      key,
      R"({"control_url":"https://cp.example/","reason":"protocol","note":"kept","issued_at":5})");
  base::Result<ServiceNotice> n = VerifyServiceNotice(with_note, key.public_key);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->ControlURL, "https://cp.example/");
  EXPECT_EQ(n->Reason, "protocol");
  EXPECT_EQ(n->IssuedAt, 5);
  EXPECT_FALSE(n->Sig.empty());

  std::string without_note = with_note;
  // Removing the 14-character unknown member leaves the decoded record the same but changes the
  // payload, so the signature fails.
  without_note.erase(without_note.find(R"("note":"kept",)"), 14);
  const struct {
    std::string raw;
    const char* error;
  } cases[] = {
      {without_note, "service notice signature invalid"},
      {with_note, nullptr},  // checked against another key below
      {R"({"reason":"x","sig":""})", "service notice has no signature"},
      {"null", "service notice has no signature"},
      {R"({"reason":"x","sig":"a"})",
       "service notice signature is not base64: illegal base64 data at input byte 1"},
      {R"({"issued_at":1.7e9,"sig":"c2ln"})",
       R"(decode service notice: member "issued_at": number 1.7e9 is not an integer)"},
      {R"({"sig":"c2ln"} x)", nullptr},
  };
  // Cases without an expected message are checked against a different key and must fail, but their
  // message is not compared.
  for (const auto& c : cases) {
    base::Result<ServiceNotice> r =
        VerifyServiceNotice(c.raw, c.error ? key.public_key : TestKey(2).public_key);
    ASSERT_FALSE(r) << c.raw;
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error) << c.raw;
    }
  }
  // A number's text is signed as written, so 1.7e9 is in the payload although it fails decoding.
  EXPECT_NE(CanonicalNoticePayload(R"({"issued_at":1.7e9})")->find("1.7e9"), std::string::npos);
}

TEST(ServiceNoticeJsonTest, EncodeOmitsEmptyMembers) {
  ServiceNotice n{.RecommendedVersion = "0.14.0", .Reason = "a<b", .IssuedAt = 7};
  EXPECT_EQ(EncodeServiceNotice(n),
            R"({"recommended_version":"0.14.0","reason":"a\u003cb","issued_at":7})");
  EXPECT_EQ(EncodeServiceNotice(ServiceNotice{}), "{}");
  EXPECT_EQ(*DecodeServiceNotice(EncodeServiceNotice(n)), n);
}

TEST(DisplacementTest, Conditions) {
  constexpr std::int64_t kNow = 1700000000;
  const ServiceNotice base{.Action = "displaced",
                           .IdentityID = "id-1",
                           .InstallID = "inst-1",
                           .DeviceLimit = 3,
                           .IssuedAt = kNow};
  // The bounds pin the window: ±3600 seconds passes and ±3601 fails. A last_displaced_at equal to
  // the issue time counts as already acted on. The action is compared case-sensitively. Empty ids
  // never match, even when both sides are empty.
  const struct {
    const char* name;
    ServiceNotice notice;
    std::string install_id;
    std::int64_t last_displaced_at;
    bool displaced;
  } cases[] = {
      {"displaces", base, "inst-1", 0, true},
      {"an hour ahead",
       {.Action = "displaced",
        .IdentityID = "id-1",
        .InstallID = "inst-1",
        .IssuedAt = kNow + 3600},
       "inst-1",
       0,
       true},
      {"an hour behind",
       {.Action = "displaced",
        .IdentityID = "id-1",
        .InstallID = "inst-1",
        .IssuedAt = kNow - 3600},
       "inst-1",
       0,
       true},
      {"too far ahead",
       {.Action = "displaced",
        .IdentityID = "id-1",
        .InstallID = "inst-1",
        .IssuedAt = kNow + 3601},
       "inst-1",
       0,
       false},
      {"too far behind",
       {.Action = "displaced",
        .IdentityID = "id-1",
        .InstallID = "inst-1",
        .IssuedAt = kNow - 3601},
       "inst-1",
       0,
       false},
      {"already acted on", base, "inst-1", kNow, false},
      {"other action",
       {.Action = "Displaced", .IdentityID = "id-1", .InstallID = "inst-1", .IssuedAt = kNow},
       "inst-1",
       0,
       false},
      {"empty identity",
       {.Action = "displaced", .InstallID = "inst-1", .IssuedAt = kNow},
       "inst-1",
       0,
       false},
      {"empty install ids",
       {.Action = "displaced", .IdentityID = "id-1", .IssuedAt = kNow},
       "",
       0,
       false},
      {"other install", base, "inst-2", 0, false},
  };
  // A result that is not displaced must be all zeros. A displaced result carries the notice's
  // issue time and device limit, which stays 0 in the cases written out in full.
  for (const auto& c : cases) {
    const Displacement d =
        DisplacementFor(c.notice, "id-1", c.install_id, c.last_displaced_at, kNow);
    EXPECT_EQ(d.displaced, c.displaced) << c.name;
    EXPECT_EQ(d.issued_at, c.displaced ? c.notice.IssuedAt : 0) << c.name;
    EXPECT_EQ(d.device_limit, c.displaced ? c.notice.DeviceLimit : 0) << c.name;
  }
  // Extreme clocks must not overflow the window test.
  ServiceNotice late = base;
  // The issue time at the int64 maximum and now at the minimum differ by 2^64 − 1. Only the
  // unsigned difference in Within can hold that value, and it exceeds the hour.
  late.IssuedAt = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(DisplacementFor(late, "id-1", "inst-1", 0, std::numeric_limits<std::int64_t>::min())
                   .displaced);
}

}  // namespace
}  // namespace bundle
