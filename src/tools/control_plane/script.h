#pragma once
// The answer script of the test control plane: named Ed25519 test keys and a list of steps, one
// per bundle request, the last one repeating. A step is a signed bundle (optionally with an
// install token, a signed service notice and a governance-signed directory snapshot), the
// displacement refusal, any status with any body, an HTML page, or an answer that never comes.
// README.md beside this file describes the format.
//
// Everything a script can get wrong is found by Parse, which builds every step once, so that a
// running control plane never fails mid-way.
// Thread-compatible: Handle advances the step cursor; call it from one thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace control_plane {

// What one request gets.
struct Answer {
  int status = 200;
  std::string content_type{};  // empty: no Content-Type header
  std::string body{};
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // When set, no answer at all: the connection is held for this long, then closed.
  std::optional<std::chrono::seconds> stall{};
};

class Script {
 public:
  // Parses and checks a whole script. Errors read "script: <where>: <what>", e.g.
  // "script: steps[2].key: no key named \"signer\"".
  static base::Result<Script> Parse(std::string_view text);
  // Parse of the file's content; errors name the file.
  static base::Result<Script> Load(const std::string& path);

  // The answer to one POST /v1/bundle with request body `body` at `now` (Unix seconds). When the
  // script names an identity, a request for another identity or with another secret is answered
  // 404 and uses no step; otherwise each request takes the next step, and the last step repeats.
  Answer Handle(std::string_view body, std::int64_t now);

  // How many steps have been used (the last one counts each time it repeats).
  std::size_t requests_answered() const { return answered_; }

  // Kinds of step; public for the implementation's free functions.
  struct Step;

  Script(Script&&) noexcept;
  Script& operator=(Script&&) noexcept;
  ~Script();

 private:
  Script();
  base::Result<Answer> Build(const Step& step, std::int64_t now) const;

  std::map<std::string, platform::crypto::Ed25519Seed> keys_;
  std::optional<std::string> identity_id_;
  std::optional<std::string> secret_;
  std::vector<Step> steps_;
  std::size_t answered_ = 0;
};

// One line of the request log for request body `body`: the body as compact JSON with the value of
// a top-level "secret" member replaced by "<redacted>", or, for a body that is not JSON, the body
// as a JSON string. No line feed at the end.
std::string LogLine(std::string_view body);

// The standard base64 text of the public key of a 64-hex-digit Ed25519 seed.
base::Result<std::string> PublicKeyBase64(std::string_view seed_hex);

}  // namespace control_plane
