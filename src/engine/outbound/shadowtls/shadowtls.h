#pragma once
// The "shadowtls" outbound, version 3: each connection is a TCP connection to `server`:
// `server_port` (or a stream from the detour) on which a genuine TLS 1.3 handshake runs with the
// handshake server named by `tls.server_name`, relayed by the ShadowTLS server. The ClientHello
// (a browser's, per `tls.utls`) carries the password's tag in its session id; the server proves
// itself by tagging the handshake server's records. Once the handshake is complete the TLS keys
// are dropped and the stream carries HMAC-tagged frames (framing.h) with the inner protocol's own
// bytes: the destination asked of this outbound is ignored, so it serves only as a detour.
// The handshake server's certificate is verified against the system's roots (SSL_CERT_FILE and
// SSL_CERT_DIR apply), as a browser would.
// Thread-safe: Dial may run on many strands at once; Start runs once before any Dial.
#include <memory>
#include <string>
#include <vector>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/option/options.h"
#include "engine/outbound/direct/direct.h"
#include "engine/tls/fingerprint/profile.h"
#include "engine/tls/tls13/client.h"

namespace engine::outbound {

// The server did not prove the password: the connection is relayed by something that is not
// the ShadowTLS server, or the password differs.
inline constexpr base::ErrorKind ErrShadowTlsUnauthorized{
    "shadowtls: the server did not authenticate (wrong password, or not a ShadowTLS server)"};

class ShadowTlsOutbound final : public Outbound {
 public:
  // Create errors: "TLS required" without an enabled `tls`; "shadowtls version N is not
  // supported" for versions 1 and 2; "shadowtls: password required"; REALITY; an unknown or
  // TLS 1.2-only fingerprint; "tls: missing server name".
  static Result<std::unique_ptr<ShadowTlsOutbound>> Create(
      std::string tag, const option::ShadowTlsOutbound& options, log::Scope log);

  // Errors: the dial's; the handshake's ("tls handshake: ..."); ErrShadowTlsUnauthorized;
  // "shadowtls: TLS 1.3 not supported" when the handshake server does not select it.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;

  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return "shadowtls"; }
  std::vector<std::string> Dependencies() const override;
  Result<void> Start(const OutboundLookup& lookup) override;

 private:
  ShadowTlsOutbound(std::string tag, log::Scope log, Destination server, std::string detour,
                    std::string password, std::string server_name,
                    tls::fingerprint::Profile profile, tls13::ChainVerifier verify)
      : tag_(std::move(tag)),
        log_(std::move(log)),
        server_(std::move(server)),
        detour_tag_(std::move(detour)),
        password_(std::move(password)),
        server_name_(std::move(server_name)),
        profile_(std::move(profile)),
        verify_(std::move(verify)),
        direct_(tag_) {}

  std::string tag_;
  log::Scope log_;
  Destination server_;
  std::string detour_tag_;
  Dialer* detour_ = nullptr;
  std::string password_;
  std::string server_name_;
  tls::fingerprint::Profile profile_;
  tls13::ChainVerifier verify_;
  DirectOutbound direct_;
};

}  // namespace engine::outbound
