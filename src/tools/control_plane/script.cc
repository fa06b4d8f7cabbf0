/*
 * Turns a JSON script into an ordered series of answers for bundle requests. Parse reads named
 * Ed25519 seeds first, then an optional identity, then each step, checking that every key a step
 * names exists and building each step once at a fixed time so that signing errors surface on load.
 * Handle checks the identity if one was given, picks the next step and calls Build with the
 * current time, which applies the time offsets and signs notices, snapshots and bundles afresh for
 * each request. LogLine and PublicKeyBase64 serve the command-line tool.
 */
#include "tools/control_plane/script.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/strings.h"
#include "bundle/bundle.h"
#include "bundle/canonical.h"
#include "bundle/directory.h"
#include "bundle/notice.h"
#include "platform/fs/fs.h"

namespace control_plane {

namespace crypto = platform::crypto;
namespace json = platform::json;

// A service notice to sign: its members as given, plus issued_at relative to the answer's time.
struct NoticePlan {
  std::string key;
  json::Value members;
  // Seconds added to the answer's time; when empty, any issued_at among the members stays as
  // written.
  std::optional<std::int64_t> issued_at_from_now;
};

// A directory snapshot to sign with a governance key.
struct SnapshotPlan {
  // Names an entry in the script's keys; the name is checked when parsed.
  std::string key;
  std::int64_t epoch = 0;
  // Either copied from the script or derived from the seed named by attests.
  std::string active_signing_pubkey_b64;
  std::vector<std::string> gateway_keys;
};

// One parsed entry of steps; only the fields for its kind are filled, the rest keep the defaults
// shown.
struct Script::Step {
  enum class Kind { kBundle, kDisplaced, kStatus, kHtml, kStall };
  Kind kind = Kind::kStatus;
  // Copied into every answer; stall steps refuse delay_ms, so theirs stays 0.
  std::chrono::milliseconds delay{0};

  // kBundle
  std::string key;
  // As decoded from the script; Build works on a copy, so per-request times and signatures never
  // accumulate here.
  bundle::Bundle bundle;
  // Seconds from the answer's time; when set they replace the bundle's Iat and Exp.
  std::optional<std::int64_t> iat_from_now;
  std::optional<std::int64_t> exp_from_now;
  std::optional<std::string> install_token;
  std::optional<SnapshotPlan> snapshot;
  // kBundle and kDisplaced
  std::optional<NoticePlan> notice;
  // kDisplaced
  std::string error = "device_displaced";
  // kStatus
  int status = 200;
  std::string body;
  std::string content_type;
  // kStall
  std::chrono::seconds stall{600};
};

namespace {

// A page such as a captive portal or a blocking middlebox serves instead of the API.
constexpr std::string_view kHtmlPage =
    "<!DOCTYPE html>\n<html><head><title>Sign in</title></head>"
    "<body><h1>Sign in to continue</h1><p>This network requires you to sign in.</p></body>"
    "</html>\n";

// Used only to build every step once while the script is checked.
constexpr std::int64_t kCheckTime = 1700000000;

// Every script error starts with "script: " and a path built with At, such as steps[2].key from
// At("steps[2]", "key").
base::Error Bad(std::string_view where, std::string_view what) {
  return base::Error::Msg("script: " + std::string(where) + ": " + std::string(what));
}

std::string At(std::string_view where, std::string_view member) {
  return std::string(where) + "." + std::string(member);
}

// Refuses members other than `allowed`, so that a misspelt name is reported, not ignored.
base::Result<> OnlyMembers(const json::Value& object, std::string_view where,
                           std::initializer_list<std::string_view> allowed) {
  // Stops at the first unknown name in the object's own order.
  for (const auto& [name, value] : object.as_object()) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return Bad(where, "unknown member " + base::Quote(name));
    }
  }
  return {};
}

// Returns the same pointer; callers use it only for the check and keep working on v.
base::Result<const json::Value*> ObjectAt(const json::Value& v, std::string_view where) {
  if (!v.is_object()) return Bad(where, "must be an object");
  return &v;
}

// Absent gives an empty optional, present but not a string is an error; NeedString and the callers
// decide whether absence is allowed.
base::Result<std::optional<std::string>> OptString(const json::Value& object,
                                                   std::string_view where, std::string_view name) {
  const json::Value* v = object.Find(name);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return Bad(At(where, name), "must be a string");
  return std::optional<std::string>(v->as_string());
}

base::Result<std::string> NeedString(const json::Value& object, std::string_view where,
                                     std::string_view name) {
  base::Result<std::optional<std::string>> s = OptString(object, where, name);
  if (!s) return s.error();
  if (!*s) return Bad(At(where, name), "missing");
  return **s;
}

// Absent gives an empty optional; anything json::ToInt64 refuses is an error.
base::Result<std::optional<std::int64_t>> OptInt(const json::Value& object, std::string_view where,
                                                 std::string_view name) {
  const json::Value* v = object.Find(name);
  if (v == nullptr) return std::optional<std::int64_t>();
  base::Result<std::int64_t> n = json::ToInt64(*v);
  if (!n) return Bad(At(where, name), "must be an integer");
  return std::optional<std::int64_t>(*n);
}

base::Result<crypto::Ed25519Seed> SeedFromHex(std::string_view hex) {
  std::optional<crypto::Bytes> bytes = crypto::HexDecode(hex);
  // Exactly 32 bytes are required, so bad hex and wrong lengths fail with the same message.
  if (!bytes || bytes->size() != 32) {
    return base::Error::Msg("an Ed25519 seed is 64 hexadecimal digits");
  }
  crypto::Ed25519Seed seed;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

// The members object is kept as given, with no check on its names; the signing key must already be
// among the script's keys.
base::Result<NoticePlan> ParseNotice(const json::Value& v, std::string_view where,
                                     const std::map<std::string, crypto::Ed25519Seed>& keys) {
  if (auto o = ObjectAt(v, where); !o) return o.error();
  if (auto r = OnlyMembers(v, where, {"key", "members", "issued_at_from_now"}); !r) {
    return r.error();
  }
  NoticePlan plan;
  base::Result<std::string> key = NeedString(v, where, "key");
  if (!key) return key.error();
  if (!keys.contains(*key)) return Bad(At(where, "key"), "no key named " + base::Quote(*key));
  plan.key = *key;
  const json::Value* members = v.Find("members");
  if (members == nullptr) return Bad(At(where, "members"), "missing");
  if (!members->is_object()) return Bad(At(where, "members"), "must be an object");
  plan.members = *members;
  base::Result<std::optional<std::int64_t>> issued = OptInt(v, where, "issued_at_from_now");
  if (!issued) return issued.error();
  plan.issued_at_from_now = *issued;
  return plan;
}

base::Result<SnapshotPlan> ParseSnapshot(const json::Value& v, std::string_view where,
                                         const std::map<std::string, crypto::Ed25519Seed>& keys) {
  if (auto o = ObjectAt(v, where); !o) return o.error();
  if (auto r = OnlyMembers(
          v, where, {"key", "epoch", "attests", "active_signing_pubkey_b64", "gateway_keys"});
      !r) {
    return r.error();
  }
  SnapshotPlan plan;
  base::Result<std::string> key = NeedString(v, where, "key");
  if (!key) return key.error();
  if (!keys.contains(*key)) return Bad(At(where, "key"), "no key named " + base::Quote(*key));
  plan.key = *key;
  // Read with OptInt and then required, so a missing epoch and a non-integer one get different
  // messages; 0 is accepted.
  base::Result<std::optional<std::int64_t>> epoch = OptInt(v, where, "epoch");
  if (!epoch) return epoch.error();
  if (!*epoch) return Bad(At(where, "epoch"), "missing");
  plan.epoch = **epoch;

  base::Result<std::optional<std::string>> attests = OptString(v, where, "attests");
  if (!attests) return attests.error();
  base::Result<std::optional<std::string>> text = OptString(v, where, "active_signing_pubkey_b64");
  if (!text) return text.error();
  // Exactly one source for the active key: both or neither is refused.
  if (attests->has_value() == text->has_value()) {
    return Bad(where, "give exactly one of \"attests\" and \"active_signing_pubkey_b64\"");
  }
  if (*attests) {
    auto it = keys.find(**attests);
    if (it == keys.end()) {
      return Bad(At(where, "attests"), "no key named " + base::Quote(**attests));
    }
    // Uses the public key of the named seed, base64-encoded, so a script can name one of its own
    // keys instead of writing the key out.
    base::Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(it->second);
    if (!pair) return pair.error();
    plan.active_signing_pubkey_b64 = crypto::Base64Encode(pair->public_key);
  } else {
    plan.active_signing_pubkey_b64 = **text;
  }

  // Optional; absent leaves an empty list, and every entry must be a string.
  if (const json::Value* gateways = v.Find("gateway_keys")) {
    if (!gateways->is_array()) return Bad(At(where, "gateway_keys"), "must be a list of strings");
    for (const json::Value& g : gateways->as_array()) {
      if (!g.is_string()) return Bad(At(where, "gateway_keys"), "must be a list of strings");
      plan.gateway_keys.push_back(g.as_string());
    }
  }
  return plan;
}

// The answer member picks the kind and so the allowed members: stall takes seconds but not
// delay_ms, and only bundle and displaced allow notice, so Find("notice") below can succeed only
// for those two.
base::Result<Script::Step> ParseStep(const json::Value& v, std::string_view where,
                                     const std::map<std::string, crypto::Ed25519Seed>& keys) {
  using Kind = Script::Step::Kind;
  if (auto o = ObjectAt(v, where); !o) return o.error();
  base::Result<std::string> answer = NeedString(v, where, "answer");
  if (!answer) return answer.error();
  Script::Step step;
  base::Result<> members;
  if (*answer == "bundle") {
    step.kind = Kind::kBundle;
    members = OnlyMembers(v, where,
                          {"answer", "key", "bundle", "iat_from_now", "exp_from_now",
                           "install_token", "notice", "snapshot", "delay_ms"});
  } else if (*answer == "displaced") {
    step.kind = Kind::kDisplaced;
    members = OnlyMembers(v, where, {"answer", "notice", "error", "delay_ms"});
  } else if (*answer == "status") {
    step.kind = Kind::kStatus;
    members = OnlyMembers(v, where, {"answer", "status", "body", "content_type", "delay_ms"});
  } else if (*answer == "html") {
    step.kind = Kind::kHtml;
    members = OnlyMembers(v, where, {"answer", "delay_ms"});
  } else if (*answer == "stall") {
    step.kind = Kind::kStall;
    members = OnlyMembers(v, where, {"answer", "seconds"});
  } else {
    return Bad(At(where, "answer"), "unknown answer " + base::Quote(*answer) +
                                        " (use bundle|displaced|status|html|stall)");
  }
  if (!members) return members.error();

  // Absent and zero both leave no delay; negatives are refused.
  base::Result<std::optional<std::int64_t>> delay = OptInt(v, where, "delay_ms");
  if (!delay) return delay.error();
  if (*delay) {
    if (**delay < 0) return Bad(At(where, "delay_ms"), "must not be negative");
    step.delay = std::chrono::milliseconds(**delay);
  }

  if (const json::Value* n = v.Find("notice")) {
    base::Result<NoticePlan> notice = ParseNotice(*n, At(where, "notice"), keys);
    if (!notice) return notice.error();
    step.notice = std::move(*notice);
  }

  switch (step.kind) {
    case Kind::kBundle: {
      base::Result<std::string> key = NeedString(v, where, "key");
      if (!key) return key.error();
      if (!keys.contains(*key)) return Bad(At(where, "key"), "no key named " + base::Quote(*key));
      step.key = *key;
      const json::Value* fields = v.Find("bundle");
      if (fields == nullptr) return Bad(At(where, "bundle"), "missing");
      if (!fields->is_object()) return Bad(At(where, "bundle"), "must be an object");
      // The bundle object is written back to text and passed through bundle::DecodeBundle, whose
      // message is reported under the step's bundle path.
      base::Result<bundle::Bundle> b = bundle::DecodeBundle(json::Write(*fields));
      if (!b) return Bad(At(where, "bundle"), b.error().message());
      step.bundle = std::move(*b);
      base::Result<std::optional<std::int64_t>> iat = OptInt(v, where, "iat_from_now");
      if (!iat) return iat.error();
      step.iat_from_now = *iat;
      base::Result<std::optional<std::int64_t>> exp = OptInt(v, where, "exp_from_now");
      if (!exp) return exp.error();
      step.exp_from_now = *exp;
      base::Result<std::optional<std::string>> token = OptString(v, where, "install_token");
      if (!token) return token.error();
      step.install_token = *token;
      // Only parsed here; the snapshot is signed in Build.
      if (const json::Value* s = v.Find("snapshot")) {
        base::Result<SnapshotPlan> snapshot = ParseSnapshot(*s, At(where, "snapshot"), keys);
        if (!snapshot) return snapshot.error();
        step.snapshot = std::move(*snapshot);
      }
      break;
    }
    case Kind::kDisplaced: {
      base::Result<std::optional<std::string>> error = OptString(v, where, "error");
      if (!error) return error.error();
      // Absent keeps device_displaced.
      if (*error) step.error = **error;
      break;
    }
    case Kind::kStatus: {
      base::Result<std::optional<std::int64_t>> status = OptInt(v, where, "status");
      if (!status) return status.error();
      if (!*status) return Bad(At(where, "status"), "missing");
      // Example: 42 or 600 is refused, 503 kept.
      if (**status < 100 || **status > 599) {
        return Bad(At(where, "status"), "must lie between 100 and 599");
      }
      step.status = static_cast<int>(**status);
      base::Result<std::optional<std::string>> body = OptString(v, where, "body");
      if (!body) return body.error();
      step.body = body->value_or("");
      base::Result<std::optional<std::string>> type = OptString(v, where, "content_type");
      if (!type) return type.error();
      // Example: body "oops" with no content_type gives text/plain; no body gives an empty content
      // type.
      step.content_type = type->value_or(step.body.empty() ? "" : "text/plain");
      break;
    }
    case Kind::kHtml:
      break;
    case Kind::kStall: {
      base::Result<std::optional<std::int64_t>> seconds = OptInt(v, where, "seconds");
      if (!seconds) return seconds.error();
      if (*seconds) {
        if (**seconds < 0) return Bad(At(where, "seconds"), "must not be negative");
        // 0 is allowed; absent keeps the default of 600 seconds.
        step.stall = std::chrono::seconds(**seconds);
      }
      break;
    }
  }
  return step;
}

// Copies the members, drops any sig already there so it never enters the payload, sets issued_at
// when an offset is given, signs the canonical notice payload and adds sig back in base64.
// Example: now 1000 and issued_at_from_now -60 give issued_at 940. The result is JSON text.
base::Result<std::string> SignedNotice(const NoticePlan& plan, const crypto::Ed25519Seed& seed,
                                       std::int64_t now) {
  json::Value notice = plan.members;
  std::erase_if(notice.as_object(), [](const auto& m) { return m.first == "sig"; });
  if (plan.issued_at_from_now) {
    notice.Set("issued_at", json::Value::Int(now + *plan.issued_at_from_now));
  }
  base::Result<std::string> payload = bundle::CanonicalNoticePayload(json::Write(notice));
  if (!payload) return payload.error().Wrap("notice payload");
  base::Result<crypto::Bytes> sig = crypto::Ed25519Sign(seed, *payload);
  if (!sig) return sig.error().Wrap("sign notice");
  notice.Set("sig", json::Value::String(crypto::Base64Encode(*sig)));
  return json::Write(notice);
}

}  // namespace

Script::Script() = default;
Script::Script(Script&&) noexcept = default;
Script& Script::operator=(Script&&) noexcept = default;
Script::~Script() = default;

// Keys are read before steps because ParseStep checks each named key against keys_; a missing or
// empty steps list is refused.
base::Result<Script> Script::Parse(std::string_view text) {
  base::Result<json::Value> doc = json::Parse(text);
  if (!doc) return base::Error::Msg("script: " + doc.error().message());
  if (!doc->is_object()) return Bad("top level", "must be an object");
  if (auto r = OnlyMembers(*doc, "top level", {"keys", "identity", "steps"}); !r) {
    return r.error();
  }

  Script script;
  // Keys are optional, but bundle steps and notices each name one, so without keys only status,
  // html, stall and notice-free displaced steps parse.
  if (const json::Value* keys = doc->Find("keys")) {
    if (!keys->is_object()) return Bad("keys", "must be an object of names and seeds");
    for (const auto& [name, seed_hex] : keys->as_object()) {
      if (!seed_hex.is_string()) return Bad(At("keys", name), "must be a string");
      base::Result<crypto::Ed25519Seed> seed = SeedFromHex(seed_hex.as_string());
      if (!seed) return Bad(At("keys", name), seed.error().message());
      script.keys_[name] = *seed;
    }
  }

  // With an identity set, Handle answers only requests whose identity_id and secret equal these
  // two strings.
  if (const json::Value* identity = doc->Find("identity")) {
    if (auto o = ObjectAt(*identity, "identity"); !o) return o.error();
    if (auto r = OnlyMembers(*identity, "identity", {"id", "secret"}); !r) return r.error();
    base::Result<std::string> id = NeedString(*identity, "identity", "id");
    if (!id) return id.error();
    base::Result<std::string> secret = NeedString(*identity, "identity", "secret");
    if (!secret) return secret.error();
    script.identity_id_ = *id;
    script.secret_ = *secret;
  }

  const json::Value* steps = doc->Find("steps");
  if (steps == nullptr || !steps->is_array() || steps->as_array().empty()) {
    return Bad("steps", "must be a list of at least one step");
  }
  for (const json::Value& s : steps->as_array()) {
    // Only parsed steps are pushed and any failure returns, so the count equals this step's index.
    const std::string where = "steps[" + std::to_string(script.steps_.size()) + "]";
    base::Result<Step> step = ParseStep(s, where, script.keys_);
    if (!step) return step.error();
    // Builds the answer once, so that signing problems show now rather than mid-test.
    if (base::Result<Answer> built = script.Build(*step, kCheckTime); !built) {
      return Bad(where, built.error().message());
    }
    script.steps_.push_back(std::move(*step));
  }
  return script;
}

// Read failures are prefixed with read script, parse failures with the path.
base::Result<Script> Script::Load(const std::string& path) {
  base::Result<std::string> text = platform::fs::ReadFile(path);
  if (!text) return text.error().Wrap("read script");
  base::Result<Script> script = Parse(*text);
  if (!script) return script.error().Wrap(path);
  return script;
}

// Const and working on copies, so the same step can be built again for every request with a new
// now. Example: now 1700 with iat_from_now -10 and exp_from_now 3600 gives Iat 1690 and Exp 5300.
base::Result<Answer> Script::Build(const Step& step, std::int64_t now) const {
  Answer answer;
  answer.delay = step.delay;
  switch (step.kind) {
    case Step::Kind::kBundle: {
      bundle::Bundle b = step.bundle;
      if (step.iat_from_now) b.Iat = now + *step.iat_from_now;
      if (step.exp_from_now) b.Exp = now + *step.exp_from_now;
      // The notice and snapshot are attached before the bundle's canonical payload is computed, so
      // the bundle signature is made over a bundle that already carries them.
      if (step.notice) {
        base::Result<std::string> notice =
            SignedNotice(*step.notice, keys_.at(step.notice->key), now);
        if (!notice) return notice.error();
        b.ServiceNoticeRaw = std::move(*notice);
      }
      if (step.snapshot) {
        bundle::DirectorySnapshot snapshot{
            .ActiveSigningPubkeyB64 = step.snapshot->active_signing_pubkey_b64,
            .Epoch = step.snapshot->epoch,
            .GatewayKeys = step.snapshot->gateway_keys,
        };
        // Signed with the snapshot's own named key, before Sig is set on it.
        base::Result<crypto::Bytes> sig = crypto::Ed25519Sign(
            keys_.at(step.snapshot->key), bundle::canonicalSnapshotPayload(snapshot));
        if (!sig) return sig.error().Wrap("sign snapshot");
        snapshot.Sig = crypto::Base64Encode(*sig);
        b.DirectorySnapshot = std::move(snapshot);
      }
      base::Result<std::string> payload = bundle::CanonicalPayload(b);
      if (!payload) return payload.error().Wrap("bundle payload");
      base::Result<crypto::Bytes> sig = crypto::Ed25519Sign(keys_.at(step.key), *payload);
      if (!sig) return sig.error().Wrap("sign bundle");
      b.Sig = crypto::Base64Encode(*sig);
      base::Result<std::string> text = bundle::EncodeBundle(b);
      if (!text) return text.error();
      // Relies on EncodeBundle ending its text with the object's closing brace.
      if (step.install_token) {
        // The token rides beside the bundle's members, outside what the signature covers.
        text->pop_back();  // the closing brace of the bundle object
        *text +=
            ",\"install_token\":" + json::Write(json::Value::String(*step.install_token)) + "}";
      }
      answer.content_type = "application/json";
      answer.body = std::move(*text);
      break;
    }
    case Step::Kind::kDisplaced: {
      // A 403 JSON object with the error and, when planned, the signed notice embedded as raw JSON
      // rather than as a string.
      json::Value body = json::Value::MakeObject();
      body.Set("error", json::Value::String(step.error));
      if (step.notice) {
        base::Result<std::string> notice =
            SignedNotice(*step.notice, keys_.at(step.notice->key), now);
        if (!notice) return notice.error();
        body.Set("service_notice", json::Value::Raw(*notice));
      }
      answer.status = 403;
      answer.content_type = "application/json";
      answer.body = json::Write(body);
      break;
    }
    case Step::Kind::kStatus:
      answer.status = step.status;
      answer.content_type = step.content_type;
      answer.body = step.body;
      break;
    // Served with Answer's default status, in place of the API's JSON.
    case Step::Kind::kHtml:
      answer.content_type = "text/html; charset=utf-8";
      answer.body = std::string(kHtmlPage);
      break;
    // Only the stall duration and the delay are set; the body stays empty.
    case Step::Kind::kStall:
      answer.stall = step.stall;
      break;
  }
  return answer;
}

Answer Script::Handle(std::string_view body, std::int64_t now) {
  // A rejected identity returns before the step counter moves, so it does not use up a step; an
  // unparseable body is rejected the same way.
  if (identity_id_) {
    base::Result<json::Value> request = json::Parse(body);
    const json::Value* id = request ? request->Find("identity_id") : nullptr;
    const json::Value* secret = request ? request->Find("secret") : nullptr;
    const bool match = id != nullptr && id->is_string() && id->as_string() == *identity_id_ &&
                       secret != nullptr && secret->is_string() && secret->as_string() == *secret_;
    if (!match) {
      return Answer{.status = 404,
                    .content_type = "application/json",
                    .body = R"({"error":"identity_rejected"})"};
    }
  }
  // Once every step has been used, the last one repeats. Example: with three steps the fifth
  // request (answered_ 4) gets steps_[2]. Parse requires at least one step, so size() - 1 does not
  // wrap.
  const Step& step = steps_[std::min(answered_, steps_.size() - 1)];
  ++answered_;
  base::Result<Answer> answer = Build(step, now);
  if (!answer) {
    // Parse built every step once; only a failing signer could bring us here.
    return Answer{.status = 500,
                  .content_type = "text/plain",
                  .body = "test control plane: " + answer.error().message() + "\n"};
  }
  return std::move(*answer);
}

// An unparseable body is logged as one JSON string so each line stays JSON; only a top-level
// secret member is replaced with <redacted>.
std::string LogLine(std::string_view body) {
  base::Result<json::Value> doc = json::Parse(body);
  if (!doc) return json::Write(json::Value::String(std::string(body)));
  if (doc->is_object() && doc->Find("secret") != nullptr) {
    doc->Set("secret", json::Value::String("<redacted>"));
  }
  return json::Write(*doc);
}

// Same seed rules as the script's keys: 64 hexadecimal digits.
base::Result<std::string> PublicKeyBase64(std::string_view seed_hex) {
  base::Result<crypto::Ed25519Seed> seed = SeedFromHex(seed_hex);
  if (!seed) return seed.error();
  base::Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(*seed);
  if (!pair) return pair.error();
  return crypto::Base64Encode(pair->public_key);
}

}  // namespace control_plane
