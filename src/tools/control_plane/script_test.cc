/*
 * Tests the control plane's answer script through its public surface. Each test builds a Script
 * from JSON text, calls Handle with a request body at the fixed time kNow, and checks the returned
 * Answer with the bundle library's own decoders and verifiers. Keys() supplies the two named
 * seeds, "signing" and "gov", that most scripts splice in. Key() turns a seed into the bundle
 * library's key type so that signatures can be checked. Separate tests cover step order, identity
 * filtering, stall bounds, refused scripts and log redaction.
 */
#include "tools/control_plane/script.h"

#include <string>

#include <gtest/gtest.h>

#include "bundle/bundle.h"
#include "bundle/directory.h"
#include "bundle/displacement.h"
#include "bundle/notice.h"
#include "bundle/verify.h"
#include "platform/json/json.h"

namespace control_plane {
namespace {

namespace json = platform::json;

// RFC 8032, test 1: the seed and its public key.
constexpr char kSeed1[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The expected output of PublicKeyBase64(kSeed1), compared as text, so any change in alphabet or
// padding breaks the test.
constexpr char kPub1[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// Serves as the "gov" seed, the key that signs directory snapshots, kept distinct from the
// "signing" seed.
constexpr char kSeed2[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// A fixed request time in Unix seconds. Every *_from_now offset in the scripts is checked against
// it, e.g. iat_from_now -60 must come back as kNow - 60.
constexpr std::int64_t kNow = 1750000000;

// Goes from seed to base64 text and back through the bundle library's decoder, so every
// verification also shows that PublicKeyBase64's text is what that decoder accepts.
bundle::PublicKey Key(std::string_view seed_hex) {
  auto text = PublicKeyBase64(seed_hex);
  EXPECT_TRUE(text);
  return bundle::PublicKeyFromBase64(*text).value();
}

// Parses a script the test expects to be valid; a failure is reported with Parse's own message.
Script MustParse(const std::string& text) {
  auto s = Script::Parse(text);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// Yields only the "keys" member, without braces, so a test writes "{" + Keys() + ", \"steps\":
// ...}". "signing" maps to kSeed1 and "gov" to kSeed2.
std::string Keys() {
  return std::string(R"("keys": {"signing": ")") + kSeed1 + R"(", "gov": ")" + kSeed2 + R"("})";
}

// The four-digit seed fails on length and the 64 'x' characters fail on hex digits, so both checks
// of the seed text are covered.
TEST(ScriptTest, PublicKeyOfTheRfcSeed) {
  auto key = PublicKeyBase64(kSeed1);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kPub1);
  EXPECT_FALSE(PublicKeyBase64("9d61"));
  EXPECT_FALSE(PublicKeyBase64(std::string(64, 'x')));
}

TEST(ScriptTest, BundleStepIsSignedAndCarriesTokenNoticeAndSnapshot) {
  Script s = MustParse("{" + Keys() + R"(, "steps": [{
      "answer": "bundle", "key": "signing", "iat_from_now": -60, "exp_from_now": 86400,
      "install_token": "tok-1",
      "bundle": {"v": 7, "identity_id": "id-1", "directory_epoch": 3,
                 "nodes": [{"id": "n1", "transport": "trojan", "addr": "192.0.2.1", "port": 443,
                            "sni": "a<b>&c", "password": "pw"}]},
      "notice": {"key": "signing", "members": {"control_url": "https://cp.example/"},
                 "issued_at_from_now": -5},
      "snapshot": {"key": "gov", "epoch": 4, "attests": "signing", "gateway_keys": ["b", "a"]}
    }]})");
  // The script names no identity, so any body takes the step; the identity_id here is not checked.
  Answer a = s.Handle(R"({"identity_id":"id-1"})", kNow);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_FALSE(a.stall);

  auto b = bundle::DecodeBundle(a.body);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->V, 7);
  // The *_from_now offsets become absolute times: -60 gives kNow - 60, and 86400 gives kNow +
  // 86400.
  EXPECT_EQ(b->Iat, kNow - 60);
  EXPECT_EQ(b->Exp, kNow + 86400);
  ASSERT_EQ(b->Nodes.size(), 1u);
  // The SNI holds <, > and &, and it must come back unchanged through signing and decoding.
  EXPECT_EQ(b->Nodes[0].SNI, "a<b>&c");
  // kNow lies between Iat and Exp, and the key is the one from the "signing" seed that the step
  // named.
  EXPECT_TRUE(bundle::VerifyDialable(*b, Key(kSeed1), kNow));

  // The token sits beside the bundle's members.
  auto doc = json::Parse(a.body);
  ASSERT_TRUE(doc);
  ASSERT_NE(doc->Find("install_token"), nullptr);
  EXPECT_EQ(doc->Find("install_token")->as_string(), "tok-1");

  auto notice = bundle::VerifyServiceNotice(b->ServiceNoticeRaw, Key(kSeed1));
  ASSERT_TRUE(notice) << notice.error().message();
  EXPECT_EQ(notice->ControlURL, "https://cp.example/");
  // issued_at_from_now -5 in the notice becomes kNow - 5.
  EXPECT_EQ(notice->IssuedAt, kNow - 5);

  // With the governance key in force, the snapshot resolves to the signing key.
  auto resolved = bundle::ResolveSigningKey(Key(kSeed2), Key(kSeed2), 4, *b);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->key, Key(kSeed1));
  EXPECT_EQ(resolved->epoch, 4);
  // The gateway keys keep the script's order, "b" before "a", and are not sorted.
  EXPECT_EQ(b->DirectorySnapshot->GatewayKeys, (std::vector<std::string>{"b", "a"}));
}

TEST(ScriptTest, StepsAreTakenInTurnAndTheLastRepeats) {
  Script s = MustParse("{" + Keys() + R"(, "steps": [
      {"answer": "status", "status": 429},
      {"answer": "html", "delay_ms": 20},
      {"answer": "status", "status": 426, "body": "old"}]})");
  EXPECT_EQ(s.Handle("{}", kNow).status, 429);
  Answer html = s.Handle("{}", kNow);
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("<html>"), std::string::npos);
  EXPECT_EQ(html.delay.count(), 20);
  for (int i = 0; i < 3; ++i) {
    Answer a = s.Handle("{}", kNow);
    EXPECT_EQ(a.status, 426);
    EXPECT_EQ(a.body, "old");
    // A status step that names no content type still gets text/plain when it has a body.
    EXPECT_EQ(a.content_type, "text/plain");
  }
  // 1 + 1 + 3: the repeats of the last step count as well.
  EXPECT_EQ(s.requests_answered(), 5u);
}

TEST(ScriptTest, AnotherIdentityIsRejectedWithoutUsingAStep) {
  Script s = MustParse("{" + Keys() + R"(, "identity": {"id": "id-1", "secret": "s3"},
      "steps": [{"answer": "status", "status": 500}, {"answer": "status", "status": 429}]})");
  // Wrong secret, wrong identity, missing secret and a body that is not JSON all get 404 and leave
  // the step cursor where it was.
  for (std::string body :
       {R"({"identity_id":"id-1","secret":"nope"})", R"({"identity_id":"id-2","secret":"s3"})",
        R"({"identity_id":"id-1"})", "not json"}) {
    EXPECT_EQ(s.Handle(body, kNow).status, 404) << body;
  }
  EXPECT_EQ(s.requests_answered(), 0u);
  // The first matching request still gets step 0's 500, which shows that the rejected requests
  // used no step.
  EXPECT_EQ(s.Handle(R"({"identity_id":"id-1","secret":"s3"})", kNow).status, 500);
}

TEST(ScriptTest, DisplacedStepCarriesASignedNotice) {
  Script s = MustParse("{" + Keys() + R"(, "steps": [
      {"answer": "displaced", "notice": {"key": "signing", "issued_at_from_now": 0,
         "members": {"action": "displaced", "identity_id": "id-1", "install_id": "i-1",
                     "device_limit": 2}}},
      {"answer": "displaced", "error": "other"}]})");
  Answer a = s.Handle("{}", kNow);
  // A displaced answer is a 403 whose body holds error "device_displaced" and the signed notice as
  // the "service_notice" member.
  EXPECT_EQ(a.status, 403);
  auto doc = json::Parse(a.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("error")->as_string(), "device_displaced");
  // The notice is taken from the body as raw JSON text and verified against the signing seed's
  // key.
  auto raw = json::RawMember(a.body, "service_notice");
  ASSERT_TRUE(raw);
  auto notice = bundle::VerifyServiceNotice(*raw, Key(kSeed1));
  ASSERT_TRUE(notice) << notice.error().message();
  // The identity and install passed here match the id-1 and i-1 that the notice's members name.
  EXPECT_TRUE(bundle::DisplacementFor(*notice, "id-1", "i-1", 0, kNow).displaced);

  Answer other = s.Handle("{}", kNow);
  // A displaced step with "error" in place of "notice" answers just that error object.
  EXPECT_EQ(other.body, R"({"error":"other"})");
}

TEST(ScriptTest, StallHoldsForItsBound) {
  Script s = MustParse(R"({"steps": [{"answer": "stall", "seconds": 30}]})");
  Answer a = s.Handle("{}", kNow);
  ASSERT_TRUE(a.stall);
  EXPECT_EQ(a.stall->count(), 30);
  // Without "seconds", a stall step holds the connection for 600 seconds.
  Script d = MustParse(R"({"steps": [{"answer": "stall"}]})");
  EXPECT_EQ(d.Handle("{}", kNow).stall->count(), 600);
}

TEST(ScriptTest, BadScriptsAreRefusedWithWhereAndWhat) {
  const struct {
    std::string script;
    std::string error;
  } cases[] = {
      {"[", "script: invalid json at offset 1"},
      {"[]", "script: top level: must be an object"},
      {R"({"steps": []})", "script: steps: must be a list of at least one step"},
      {R"({"step": []})", "script: top level: unknown member \"step\""},
      {R"({"keys": {"k": "abcd"}, "steps": [{"answer": "html"}]})",
       "script: keys.k: an Ed25519 seed is 64 hexadecimal digits"},
      {R"({"steps": [{"answer": "html"}, {"answer": "bundel"}]})",
       "script: steps[1].answer: unknown answer \"bundel\" "
       "(use bundle|displaced|status|html|stall)"},
      {R"({"steps": [{"answer": "bundle", "key": "signer", "bundle": {}}]})",
       "script: steps[0].key: no key named \"signer\""},
      {"{" + Keys() + R"(, "steps": [{"answer": "bundle", "key": "signing"}]})",
       "script: steps[0].bundle: missing"},
      {"{" + Keys() + R"(, "steps": [{"answer": "bundle", "key": "signing",
           "bundle": {"v": "7"}}]})",
       "script: steps[0].bundle: decode bundle: member \"v\""},
      {"{" + Keys() + R"(, "steps": [{"answer": "bundle", "key": "signing", "bundle": {},
           "snapshot": {"key": "gov", "epoch": 1}}]})",
       "script: steps[0].snapshot: give exactly one of \"attests\" and "
       "\"active_signing_pubkey_b64\""},
      {R"({"steps": [{"answer": "status", "status": 42}]})",
       "script: steps[0].status: must lie between 100 and 599"},
      {R"({"steps": [{"answer": "status"}]})", "script: steps[0].status: missing"},
      {R"({"steps": [{"answer": "html", "status": 404}]})",
       "script: steps[0]: unknown member \"status\""},
      {R"({"steps": [{"answer": "displaced", "notice": {"key": "x", "members": {}}}]})",
       "script: steps[0].notice.key: no key named \"x\""},
      {R"({"steps": [{"answer": "stall", "seconds": -1}]})",
       "script: steps[0].seconds: must not be negative"},
  };
  for (const auto& c : cases) {
    auto s = Script::Parse(c.script);
    ASSERT_FALSE(s) << c.script;
    // Only the start of each message is compared, because some errors continue with detail from a
    // lower layer, e.g. the bundle decoder's text after member "v".
    EXPECT_EQ(s.error().message().substr(0, c.error.size()), c.error) << s.error().message();
  }
}

TEST(LogLineTest, RedactsTheSecretAndKeepsEverythingElse) {
  // Whitespace around and inside the JSON is dropped, the members keep their order, and only the
  // secret's value changes.
  EXPECT_EQ(LogLine(R"( {"identity_id": "id-1", "secret": "s3", "install_token": "t"} )"),
            R"({"identity_id":"id-1","secret":"<redacted>","install_token":"t"})");
  EXPECT_EQ(LogLine(R"({"identity_id":"id-1"})"), R"({"identity_id":"id-1"})");
  // A body that is not JSON becomes one JSON string with its quotes and line feed escaped.
  EXPECT_EQ(LogLine("a \"b\"\n"), R"("a \"b\"\n")");
}

}  // namespace
}  // namespace control_plane
