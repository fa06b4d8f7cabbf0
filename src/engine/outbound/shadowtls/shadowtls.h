#pragma once
// The "shadowtls" outbound, version 3: the protocol layer on a node chain that stops below TLS
// (node/chain.h), because this protocol runs the TLS handshake itself: each connection is a TCP
// connection to `server`:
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

#include "engine/outbound/node/chain.h"
#include "engine/outbound/node/outbound_type.h"
#include "engine/tls/fingerprint/profile.h"
#include "engine/tls/tls13/client.h"

namespace engine::outbound {

// The server did not prove the password: the connection is relayed by something that is not
// the ShadowTLS server, or the password differs.
inline constexpr base::ErrorKind ErrShadowTlsUnauthorized{
    "shadowtls: the server did not authenticate (wrong password, or not a ShadowTLS server)"};

class ShadowTlsOutbound final : public NodeOutbound {
 public:
  // Create errors: "TLS required" without an enabled `tls`; "shadowtls version N is not
  // supported" for versions 1 and 2; "shadowtls: password required"; REALITY; an unknown or
  // TLS 1.2-only fingerprint; "tls: missing server name".
  static Result<std::unique_ptr<ShadowTlsOutbound>> Create(
      std::string tag, const option::ShadowTlsOutbound& options, log::Scope log);

  // Errors: the dial's; the handshake's ("tls handshake: ..."); ErrShadowTlsUnauthorized;
  // "shadowtls: TLS 1.3 not supported" when the handshake server does not select it.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;


 private:
  ShadowTlsOutbound(std::string tag, log::Scope log, std::unique_ptr<NodeChain> chain,
                    std::string password, std::string server_name,
                    tls::fingerprint::Profile profile, tls13::ChainVerifier verify)
      : NodeOutbound(std::move(tag), "shadowtls", std::move(log), std::move(chain)),
        password_(std::move(password)),
        server_name_(std::move(server_name)),
        profile_(std::move(profile)),
        verify_(std::move(verify)) {}

  std::string password_;
  std::string server_name_;
  tls::fingerprint::Profile profile_;
  tls13::ChainVerifier verify_;
};

// The "shadowtls" type: its decoder and factory.
OutboundType ShadowTlsType();

}  // namespace engine::outbound
