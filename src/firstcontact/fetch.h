#pragma once
// The bundle request: one HTTPS POST of a small JSON request to <control URL>/v1/bundle, and the
// answers that matter to the client (the bundle and a new install token, the displacement
// refusal with its signed notice, the identity being rejected, this client version no longer
// being served, rate limiting). The bundle is not checked here; first contact does that.
//
// Thread-safe: FetchBundle may run on several threads at once. The process-wide install token it
// reads and replaces lives behind the mutex of install_settings.h.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bundle/bundle.h"

namespace firstcontact {

// The transports this client can build, advertised in every bundle request, in this order.
inline constexpr std::array<std::string_view, 6> SupportedTransports = {
    "vless-reality", "vless-ws", "vless-grpc", "ss-shadowtls", "anytls", "trojan"};

// Shown to the user as they are.
inline constexpr base::ErrorKind ErrIdentityRejected{
    "control plane returned 404 (identity rejected/blocked, or wrong URL)"};
inline constexpr base::ErrorKind ErrVersionUnsupported{
    "this version is no longer served by the control plane — update the app"};
inline constexpr base::ErrorKind ErrRateLimited{"control plane rate-limited the request (429)"};
inline constexpr base::ErrorKind ErrDisplaced{
    "this device was disconnected: the account is in use elsewhere"};

// The detail carried by an error of kind ErrDisplaced: the signed notice that came with the
// refusal and the account's device limit.
struct DisplacedError {
  std::string NoticeRaw{};  // raw JSON text of the service notice; may be empty
  std::int64_t Limit = 0;   // the device limit; 0 when not given
};

// An error of kind ErrDisplaced (message: its text) carrying `detail`. Recognisable as
// ErrDisplaced and through AsDisplaced however often it is wrapped.
base::Error NewDisplacedError(DisplacedError detail);
// The displacement detail of `error` (at any depth of wrapping), or nullptr.
const DisplacedError* AsDisplaced(const base::Error& error);

// The HTTP client of first contact: a small copyable value that every direct channel shares.
struct HttpClient {
  // One limit per request: connecting, TLS, redirects and the whole body. Zero or negative: none.
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  // A longer answer is refused with platform::http::ErrBodyTooLarge.
  std::size_t max_body_bytes = 4 << 20;
};

// Posts the bundle request for `identity_id` to `base_url` (trailing "/" removed) + "/v1/bundle".
// The body carries the identity, its secret, SupportedTransports, the client version and the
// install settings. Returns:
//   - 200: the decoded bundle (a decoding error is returned as it is). A top-level non-empty
//     install_token member is handed to the token-saving callback (its error ignored) and
//     becomes the process-wide token, so later requests of this run send it.
//   - 403 {"error":"device_displaced", "service_notice": ...}: NewDisplacedError with the raw
//     notice and Limit 0. Any other 403: "unexpected status 403 from control plane".
//   - 404: ErrIdentityRejected; 426: ErrVersionUnsupported; 429: ErrRateLimited.
//   - any other status: "unexpected status %d from control plane".
//   - transport failures (platform::http::ErrTimeout, ErrBodyTooLarge, ...) unchanged.
// The secret never appears in an error message. Nothing is printed or written.
base::Result<bundle::Bundle> FetchBundle(const HttpClient& client, std::string_view base_url,
                                         std::string_view identity_id, std::string_view secret);
// The meaning of the control plane's answer to the bundle request, as FetchBundle returns it
// (`status` and `body` of the response). Also the entry point of the answer fuzzer.
base::Result<bundle::Bundle> ReadBundleAnswer(int status, std::string_view body);

}  // namespace firstcontact
