#pragma once
// The REALITY client handshake: a browser-shaped TLS 1.3 hello (fingerprint profile) carrying the
// sealed session id (reality.h), then the engine's TLS 1.3 handshake, accepting the server only
// when its certificate proves knowledge of the shared auth_key.
//
// When the certificate is not REALITY's, the peer is the real site named by the SNI (the server
// forwarded the connection, the key or short id is wrong, or something intercepts). Then the
// chain must pass the ordinary WebPKI check for the SNI, else the handshake ends with
// bad_certificate as a browser's would; if it passes, the connection carries nothing of ours: a
// background task browses the site briefly as a browser would (an HTTP/2 preface and one GET /
// when the site chose h2, one HTTP/1.1 GET / when it chose http/1.1, nothing otherwise), reads
// the answer for at most kBrowseFor, and closes; the handshake returns ErrRealityNotGenuine.
// Thread-safe: one RealityClient serves every connection of an outbound; each handshake runs on
// its caller's strand, and the browsing task runs on that same executor.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/stream.h"
#include "engine/tls/fingerprint/profile.h"
#include "engine/tls/reality/reality.h"
#include "engine/tls/tls13/client.h"

namespace engine::tls::reality {

// The server presented a valid certificate of the real site instead of REALITY's.
inline constexpr base::ErrorKind ErrRealityNotGenuine{
    "REALITY: server answered with a real certificate (wrong pubkey/short_id/sni, or "
    "interception)"};

// How long the browsing after a not-genuine answer reads the site's answer.
inline constexpr std::chrono::seconds kBrowseFor{2};

struct RealityClientConfig {
  std::string server_name;  // SNI and the name of the WebPKI check; the caller fills in the server
  std::string fingerprint;  // a profile name (fingerprint/profile.h); "" is chrome
  std::string public_key;   // the node's `public_key` text
  std::string short_id;     // the node's `short_id` text
  std::vector<std::string> alpn;  // replaces the profile's ALPN list when non-empty
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
};

class RealityClient {
 public:
  // Create phase: decodes the key and short id, looks the profile up and loads the system roots.
  // Errors: ErrBadNodeField ("decode public_key: ...", "decode short_id: ..."),
  // fingerprint::ErrUnknownFingerprint, fingerprint::ErrNoTls13, "tls: missing server name".
  static Result<std::shared_ptr<const RealityClient>> Create(RealityClientConfig config);

  // Runs the handshake over `next` (owned by the returned stream, closed on failure, or handed
  // to the browsing task) within the handshake timeout. Errors: ErrRealityNotGenuine; a
  // certificate that is neither REALITY's nor valid for the SNI ("... certificate verify failed:
  // ...", sent to the server as bad_certificate); the other errors of tls13::Handshake.
  net::awaitable<Result<std::unique_ptr<tls13::Tls13Stream>>> Handshake(
      std::unique_ptr<Stream> next) const;

 private:
  RealityClient(RealityClientConfig config, fingerprint::Profile profile, PublicKey key,
                ShortId short_id, tls13::ChainVerifier webpki)
      : config_(std::move(config)),
        profile_(std::move(profile)),
        key_(key),
        short_id_(short_id),
        webpki_(std::move(webpki)) {}

  RealityClientConfig config_;
  fingerprint::Profile profile_;
  PublicKey key_;
  ShortId short_id_;
  tls13::ChainVerifier webpki_;  // for SNI against the system roots
};

}  // namespace engine::tls::reality
