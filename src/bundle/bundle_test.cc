/*
 * Tests the bundle's JSON record form, its canonical signed payload, and the signature and
 * dialability checks built on them. A fixed clock value and deterministic Ed25519 keys, made from
 * seeds filled with one byte, make every result repeatable. WorkedExample gives one small bundle
 * that the tests change one member at a time. Sign recomputes Sig over CanonicalPayload, so it
 * must run after every change that should count as signed. The remaining tests decode, encode and
 * check signatures to show which members the payload covers and which only the record form keeps.
 */
#include "bundle/bundle.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "bundle/canonical.h"
#include "bundle/verify.h"
#include "platform/crypto/crypto.h"

namespace bundle {
namespace {

namespace crypto = platform::crypto;
namespace json = platform::json;

// A fixed "now" in Unix seconds. Every dialability case is placed relative to it.
constexpr std::int64_t kNow = 1700000000;

// Each fill byte gives a different key, so TestKey(2) serves as the wrong key for a bundle signed
// with TestKey(1).
crypto::Ed25519KeyPair TestKey(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return *crypto::Ed25519FromSeed(seed);
}

std::string SignText(const crypto::Ed25519KeyPair& key, std::string_view payload) {
  return crypto::Base64Encode(*crypto::Ed25519Sign(key.seed, payload));
}

// Signs the bundle's current canonical payload. Changing a covered member afterwards must make
// signatureOK fail.
void Sign(const crypto::Ed25519KeyPair& key, Bundle& b) {
  b.Sig = SignText(key, *CanonicalPayload(b));
}

// Optional node members are left empty and the lists are not given, so the payload shows both the
// omitted members and empty lists written as [].
Bundle WorkedExample() {
  Bundle b;
  b.V = 7;
  b.Iat = 1700000000;
  b.Exp = 1700604800;
  b.IdentityID = "id-1";
  b.DirectoryEpoch = 3;
  b.Nodes.push_back({.ID = "edge1",
                     .Transport = "vless-reality",
                     .Addr = "192.0.2.10",
                     .Port = 443,
                     .Fingerprint = "chrome",
                     .Country = "NL"});
  return b;
}

// Reports the decode error but still returns an empty bundle, so the test carries on and reports
// further mismatches.
Bundle MustDecode(std::string_view text) {
  base::Result<Bundle> b = DecodeBundle(text);
  EXPECT_TRUE(b) << (b ? "" : b.error().message());
  return b ? *b : Bundle{};
}

std::string Payload(const Bundle& b) { return *CanonicalPayload(b); }

TEST(CanonicalPayloadTest, WorkedExample) {
  // The payload is compact and sorted by member name at every level, unlike the record form. It
  // includes empty required strings but not empty optional ones.
  const std::string want =
      R"({"directory_epoch":3,"exp":1700604800,"first_contact":{"doh_resolvers":[],)"
      R"("next_dnstt_domains":[],"snowflake":null},"iat":1700000000,"identity_id":"id-1",)"
      R"("nodes":[{"addr":"192.0.2.10","country":"NL","fingerprint":"chrome","flow":"","id":"edge1",)"
      R"("port":443,"pubkey":"","short_id":"","sni":"","transport":"vless-reality","uuid":""}],"v":7})";
  // The length check catches an accidental edit to the expected literal itself.
  EXPECT_EQ(want.size(), 337u);
  EXPECT_EQ(Payload(WorkedExample()), want);
}

TEST(CanonicalPayloadTest, OptionalNodeMembersOnlyWhenSet) {
  // Each optional member is absent from the worked payload and must appear once it is non-empty.
  Bundle b = WorkedExample();
  NodeEntry& n = b.Nodes[0];
  n.Path = "/ws";
  n.Host = "h";
  n.SsMethod = "m";
  n.SsPassword = "sp";
  n.StlsPassword = "tp";
  n.Password = "p";
  n.TLSCert = "c";
  const std::string p = Payload(b);
  for (const char* member :
       {R"("path":"/ws")", R"("host":"h")", R"("ss_method":"m")", R"("ss_password":"sp")",
        R"("stls_password":"tp")", R"("password":"p")", R"("tls_cert":"c")"}) {
    EXPECT_NE(p.find(member), std::string::npos) << member;
  }
}

// Absent and empty lists are signed alike, but the record form keeps them apart.
TEST(BundleJsonTest, AbsentListsAreEmptyInPayloadAndNullInRecord) {
  // Only v is given. Every list is absent, so the payload writes [] while the record writes null.
  const Bundle absent = MustDecode(R"({"v":1})");
  EXPECT_NE(Payload(absent).find(R"("first_contact":{"doh_resolvers":[],"next_dnstt_domains":[],)"
                                 R"("snowflake":null})"),
            std::string::npos);
  EXPECT_NE(Payload(absent).find(R"("nodes":[])"), std::string::npos);
  EXPECT_EQ(*EncodeBundle(absent),
            R"({"v":1,"iat":0,"exp":0,"identity_id":"","directory_epoch":0,"nodes":null,)"
            R"("first_contact":{"next_dnstt_domains":null,"doh_resolvers":null,"snowflake":null},)"
            R"("sig":""})");

  const Bundle empty = MustDecode(
      R"({"v":1,"nodes":[],"first_contact":{"next_dnstt_domains":[],"doh_resolvers":[]}})");
  // A given empty list signs the same as an absent one, so the payloads match even though the
  // records differ.
  EXPECT_EQ(Payload(empty), Payload(absent));
  const std::string record = *EncodeBundle(empty);
  EXPECT_NE(record.find(R"("nodes":[])"), std::string::npos);
  EXPECT_NE(record.find(R"({"next_dnstt_domains":[],"doh_resolvers":[],"snowflake":null})"),
            std::string::npos);
}

// Every top-level member given as null must leave the default bundle, including first_contact and
// service_notice, which have their own readers.
TEST(BundleJsonTest, NullMembersLeaveZeroValues) {
  const Bundle b = MustDecode(
      R"({"v":null,"identity_id":null,"nodes":null,"first_contact":null,"entitlements":null,)"
      R"("node_tiers":null,"service_notice":null,"directory_snapshot":null,"sig":null})");
  EXPECT_EQ(b, Bundle{});
}

TEST(BundleJsonTest, SnowflakeSortedAndNumbersAsDoubles) {
  // The snowflake keys arrive unsorted and the numbers are written in varied forms.
  const Bundle b = MustDecode(
      R"({"first_contact":{"snowflake":{"url":"https://x/","front":"f","port":443,"big":1e21,)"
      R"("half":0.50,"list":[2.0,{"z":1,"a":null}]}}})");
  // Numbers come back in their double form (1e21 as 1e+21, 0.50 as 0.5, 2.0 as 2) and nested
  // members are sorted, in both the payload and the record.
  const std::string flake =
      R"({"big":1e+21,"front":"f","half":0.5,"list":[2,{"a":null,"z":1}],"port":443,)"
      R"("url":"https://x/"})";
  EXPECT_NE(Payload(b).find(R"("snowflake":)" + flake), std::string::npos);
  EXPECT_NE(EncodeBundle(b)->find(R"("snowflake":)" + flake), std::string::npos);
}

TEST(BundleJsonTest, EscapingInPayloadAndRecord) {
  Bundle b;
  // Holds markup characters, a newline, another control byte, DEL, U+2028 and a two-byte UTF-8
  // sequence, to show what each output escapes.
  b.IdentityID = "a<b>&c\n\x1f/\x7f\u2028\xc3\xa9";
  b.ServiceNoticeRaw = R"({ "reason" : "x<y" , "n" : 1.50 })";
  // The payload escapes only control characters and U+2028. It leaves <, >, & and DEL as they are.
  EXPECT_NE(Payload(b).find("\"identity_id\":\"a<b>&c\\n\\u001f/\x7f\\u2028\xc3\xa9\""),
            std::string::npos);
  const std::string record = *EncodeBundle(b);
  // The record form also escapes <, > and &.
  EXPECT_NE(
      record.find("\"identity_id\":\"a\\u003cb\\u003e\\u0026c\\n\\u001f/\x7f\\u2028\xc3\xa9\""),
      std::string::npos);
  // The notice loses its whitespace in the compact record but keeps its member order and the
  // number text 1.50, and its < is escaped too.
  EXPECT_NE(record.find(R"("service_notice":{"reason":"x\u003cy","n":1.50})"), std::string::npos);
}

TEST(BundleJsonTest, RecordFormOrderAndOmissions) {
  Bundle b = WorkedExample();
  b.Nodes[0].Host = "h.example";
  // Assigning a vector leaves given false, but the list is non-empty, so it is written as an
  // array, not null.
  b.FirstContact.DohResolvers = std::vector<std::string>{"https://doh/"};
  b.Entitlements = Entitlements{.SplitEnabled = false, .Tier = "", .PaidUntil = 0};
  // Inserted as edge2 then edge1, but written sorted as edge1 then edge2.
  b.NodeTiers = {{"edge2", "free"}, {"edge1", "pro"}};
  b.ZoneListVersion = 4;
  b.ServiceNoticeRaw = R"({"reason":"nodes"})";
  // The snapshot's gateway keys keep their given order (b before a) in the output. Its own sig is
  // empty but still written.
  b.DirectorySnapshot =
      DirectorySnapshot{.ActiveSigningPubkeyB64 = "k", .Epoch = 2, .GatewayKeys = {"b", "a"}};
  b.Sig = "s";
  const std::string want =
      R"({"v":7,"iat":1700000000,"exp":1700604800,"identity_id":"id-1","directory_epoch":3,)"
      R"("nodes":[{"id":"edge1","transport":"vless-reality","addr":"192.0.2.10","port":443,)"
      R"("uuid":"","sni":"","pubkey":"","short_id":"","flow":"","fingerprint":"chrome",)"
      R"("host":"h.example","country":"NL"}],)"
      R"("first_contact":{"next_dnstt_domains":null,"doh_resolvers":["https://doh/"],)"
      R"("snowflake":null},"entitlements":{"split_enabled":false},)"
      R"("node_tiers":{"edge1":"pro","edge2":"free"},"zone_list_version":4,)"
      R"("service_notice":{"reason":"nodes"},)"
      R"("directory_snapshot":{"active_signing_pubkey_b64":"k","epoch":2,)"
      R"("gateway_keys":["b","a"],"sig":""},"sig":"s"})";
  EXPECT_EQ(*EncodeBundle(b), want);
  // Decoding sets given on the resolver list, but List equality compares contents and null-ness,
  // not the flag itself, so the bundles still compare equal.
  EXPECT_EQ(MustDecode(want), b);

  // With a non-empty tier and a non-zero PaidUntil, all three entitlement members are written, in
  // struct order.
  b.Entitlements = Entitlements{.SplitEnabled = true, .Tier = "pro", .PaidUntil = 99};
  EXPECT_NE(EncodeBundle(b)->find(
                R"("entitlements":{"split_enabled":true,"tier":"pro","paid_until":99})"),
            std::string::npos);
}

TEST(BundleJsonTest, IndentedExport) {
  Bundle b;
  b.ServiceNoticeRaw = R"({"a":[1,"&"]})";
  // Indentation applies inside the raw notice as well, and its & is still escaped.
  EXPECT_EQ(*EncodeBundle(b, 2), R"({
  "v": 0,
  "iat": 0,
  "exp": 0,
  "identity_id": "",
  "directory_epoch": 0,
  "nodes": null,
  "first_contact": {
    "next_dnstt_domains": null,
    "doh_resolvers": null,
    "snowflake": null
  },
  "service_notice": {
    "a": [
      1,
      "\u0026"
    ]
  },
  "sig": ""
})");
}

// The cache file is read back and its signature checked again, so both record forms must
// decode to a bundle with the same payload and signature.
TEST(BundleJsonTest, RecordFormRoundTripKeepsSignature) {
  const crypto::Ed25519KeyPair key = TestKey(1);
  Bundle b = MustDecode(
      "{\"v\":9,\"iat\":1700000000,\"identity_id\":\"id\\u00e9<\\ud83d\\ude00\xff\","
      "\"nodes\":[{\"id\":\"n\",\"port\":1,\"host\":\"x&y\"}],"
      "\"first_contact\":{\"snowflake\":{\"b\":1e-7,\"a\":[-0.0,true]}},"
      "\"service_notice\":{\"x\":\"\\u2028\"}}");
  EXPECT_EQ(b.IdentityID, "id\xc3\xa9<\xf0\x9f\x98\x80\xef\xbf\xbd");  // bad byte -> U+FFFD
  Sign(key, b);
  // Both the cache form and the export must decode to the same payload, still verify, and
  // re-encode to the same compact text.
  for (int indent : {0, 2}) {
    const Bundle again = MustDecode(*EncodeBundle(b, indent));
    EXPECT_EQ(Payload(again), Payload(b)) << indent;
    EXPECT_TRUE(signatureOK(key.public_key, again)) << indent;
    EXPECT_EQ(*EncodeBundle(again), *EncodeBundle(b)) << indent;
  }
}

TEST(BundleJsonTest, DecodeErrorsNameTheMember) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"exp":"1"})", R"(decode bundle: member "exp": expected an integer, got a string)"},
      {R"({"exp":1.5})", R"(decode bundle: member "exp": number 1.5 is not an integer)"},
      {R"({"exp":1e3})", R"(decode bundle: member "exp": number 1e3 is not an integer)"},
      {R"({"nodes":{}})", R"(decode bundle: member "nodes": expected an array, got an object)"},
      {R"({"nodes":[{},{"port":"x"}]})",
       R"(decode bundle: member "nodes": element 1: member "port": expected an integer, got a string)"},
      {R"({"first_contact":{"doh_resolvers":["a",1]}})",
       R"(decode bundle: member "first_contact": member "doh_resolvers": element 1: expected a string, got a number)"},
      {R"({"first_contact":{"snowflake":[1]}})",
       R"(decode bundle: member "first_contact": member "snowflake": expected an object, got an array)"},
      {R"({"entitlements":{"split_enabled":1}})",
       R"(decode bundle: member "entitlements": member "split_enabled": expected a boolean, got a number)"},
      {R"({"node_tiers":{"n":2}})",
       R"(decode bundle: member "node_tiers": member "n": expected a string, got a number)"},
      {R"({"directory_snapshot":{"epoch":true}})",
       R"(decode bundle: member "directory_snapshot": member "epoch": expected an integer, got a boolean)"},
      {R"([])", R"(decode bundle: expected an object, got an array)"},
  };
  for (const auto& c : cases) {
    base::Result<Bundle> b = DecodeBundle(c.text);
    ASSERT_FALSE(b) << c.text;
    EXPECT_EQ(b.error().message(), c.error) << c.text;
  }
  // Trailing text after the object, empty input and a snowflake number that overflows a double all
  // fail, though no single member is wrongly typed.
  for (const char* text :
       {R"({} {})", R"({"v":1} x)", "", R"({"first_contact":{"snowflake":{"n":1e400}}})"}) {
    EXPECT_FALSE(DecodeBundle(text)) << text;
  }
}

TEST(BundleJsonTest, ServiceNoticeKeptByteForByte) {
  const std::string notice = "{ \"reason\" :\"\\u0041\", \"n\": 1.50 }";
  EXPECT_EQ(MustDecode(R"({"service_notice":)" + notice + "}").ServiceNoticeRaw, notice);
  // With a duplicated service_notice, the text of the last occurrence is the one kept.
  EXPECT_EQ(MustDecode(R"({"service_notice":"s","service_notice":[1, 2]})").ServiceNoticeRaw,
            "[1, 2]");
  Bundle bad;
  // A raw notice that is not JSON makes encoding fail rather than write broken output.
  bad.ServiceNoticeRaw = "{";
  EXPECT_FALSE(EncodeBundle(bad));
}

TEST(BundleTest, Accessors) {
  Bundle b;
  // With no entitlements member, split tunnelling is on.
  EXPECT_EQ(b.EffectiveEntitlements(),
            (Entitlements{.SplitEnabled = true, .Tier = "", .PaidUntil = 0}));
  b.Entitlements = Entitlements{.SplitEnabled = false, .Tier = "pro", .PaidUntil = 5};
  EXPECT_EQ(b.EffectiveEntitlements(), *b.Entitlements);
  b.NodeTiers["edge1"] = "pro";
  EXPECT_EQ(b.NodeTier("edge1"), "pro");
  EXPECT_EQ(b.NodeTier("edge2"), "");
}

// Starting from one validly signed bundle, each case changes one member. Changes to members
// outside the payload must keep the signature valid, and changes to anything inside it must break
// it.
TEST(SignatureTest, CoveredAndUncoveredMembers) {
  const crypto::Ed25519KeyPair key = TestKey(1);
  Bundle signed_bundle = WorkedExample();
  signed_bundle.FirstContact.Snowflake = *json::Parse(R"({"port":443})");
  Sign(key, signed_bundle);
  ASSERT_TRUE(signatureOK(key.public_key, signed_bundle));

  const struct {
    const char* name;
    std::function<void(Bundle&)> change;
    bool still_valid;
  } cases[] = {
      {"entitlements", [](Bundle& b) { b.Entitlements = Entitlements{}; }, true},
      {"node_tiers", [](Bundle& b) { b.NodeTiers["edge1"] = "pro"; }, true},
      {"zone_list_version", [](Bundle& b) { b.ZoneListVersion = 9; }, true},
      {"service_notice", [](Bundle& b) { b.ServiceNoticeRaw = "{}"; }, true},
      {"directory_snapshot", [](Bundle& b) { b.DirectorySnapshot = DirectorySnapshot{}; }, true},
      {"empty list given", [](Bundle& b) { b.FirstContact.DohResolvers.given = true; }, true},
      {"country", [](Bundle& b) { b.Nodes[0].Country = "DE"; }, false},
      {"empty host", [](Bundle& b) { b.Nodes[0].Host = "x"; }, false},
      {"v", [](Bundle& b) { b.V = 8; }, false},
      {"exp", [](Bundle& b) { b.Exp++; }, false},
      {"snowflake", [](Bundle& b) { b.FirstContact.Snowflake = *json::Parse(R"({"port":444})"); },
       false},
      {"doh_resolvers", [](Bundle& b) { b.FirstContact.DohResolvers.push_back("d"); }, false},
      {"second node", [](Bundle& b) { b.Nodes.push_back({}); }, false},
      {"empty sig", [](Bundle& b) { b.Sig = ""; }, false},
      {"sig not base64", [](Bundle& b) { b.Sig = "!!!!"; }, false},
      {"sig of 63 bytes", [](Bundle& b) { b.Sig = crypto::Base64Encode(std::string(63, 'a')); },
       false},
  };
  for (const auto& c : cases) {
    Bundle b = signed_bundle;
    c.change(b);
    EXPECT_EQ(signatureOK(key.public_key, b), c.still_valid) << c.name;
  }
  // The untouched bundle fails against a key it was not signed with.
  EXPECT_FALSE(signatureOK(TestKey(2).public_key, signed_bundle));
}

TEST(DialableTest, WindowBounds) {
  const crypto::Ed25519KeyPair key = TestKey(1);
  const struct {
    std::int64_t iat;
    std::int64_t exp;
    bool dialable;
  } cases[] = {
      {kNow - DialableWindow, kNow - 10, true},  // iat decides, whatever exp says
      {kNow - DialableWindow - 1, kNow + 1000, false},
      {kNow + 5, 0, true},  // issued in the future
      {0, kNow, true},
      {0, kNow - 1, false},
      {-5, kNow, true},
      {std::numeric_limits<std::int64_t>::max(), 0, true},
  };
  for (const auto& c : cases) {
    Bundle b = WorkedExample();
    b.Iat = c.iat;
    b.Exp = c.exp;
    Sign(key, b);
    EXPECT_EQ(Dialable(key.public_key, kNow, b), c.dialable) << c.iat << " " << c.exp;
    // VerifyDialable takes its arguments in a different order but must agree with Dialable in
    // every case.
    EXPECT_EQ(VerifyDialable(b, key.public_key, kNow), c.dialable);
  }
  Bundle unsigned_bundle = WorkedExample();
  unsigned_bundle.Iat = kNow;
  // A bundle with no signature is never dialable, however fresh.
  EXPECT_FALSE(Dialable(key.public_key, kNow, unsigned_bundle));
}

TEST(DialableTest, CachedNeedsLastSeenVersion) {
  const crypto::Ed25519KeyPair key = TestKey(1);
  Bundle b = WorkedExample();
  b.Iat = kNow;
  Sign(key, b);
  // VerifyCached is true when 7, the bundle's own V, is passed. It is false for 6 and false once
  // the window has passed.
  EXPECT_TRUE(VerifyCached(b, key.public_key, kNow, 7));
  EXPECT_FALSE(VerifyCached(b, key.public_key, kNow, 6));
  EXPECT_FALSE(VerifyCached(b, key.public_key, kNow + DialableWindow + 1, 7));
}

TEST(VerifyTest, BelongsTo) {
  Bundle b;
  // An empty bundle id does not match an empty wanted id.
  EXPECT_FALSE(BelongsTo(b, ""));
  b.IdentityID = "id-1";
  EXPECT_TRUE(BelongsTo(b, "id-1"));
  // Matching is exact: case and trailing spaces count.
  EXPECT_FALSE(BelongsTo(b, "ID-1"));
  EXPECT_FALSE(BelongsTo(b, "id-1 "));
}

TEST(VerifyTest, PublicKeyFromBase64) {
  // 32 bytes encode to 44 base64 characters. Anything else must be rejected.
  const std::string key32 = crypto::Base64Encode(std::string(32, '\x07'));
  ASSERT_EQ(key32.size(), 44u);
  const std::optional<PublicKey> key = PublicKeyFromBase64(key32);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[31], 7);
  // Embedded CR and LF are accepted, so a key pasted across lines still parses.
  EXPECT_TRUE(PublicKeyFromBase64(key32.substr(0, 20) + "\r\n" + key32.substr(20) + "\n"));
  for (const std::string& bad :
       {crypto::Base64Encode(std::string(31, 'a')), crypto::Base64Encode(std::string(33, 'a')),
        key32.substr(0, 43), std::string(), key32 + " "}) {
    EXPECT_FALSE(PublicKeyFromBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace bundle
