#pragma once
// The engine's own TLS 1.3 client. Unlike a stock TLS library it sends a ClientHello built
// elsewhere byte for byte (a browser-shaped hello, possibly carrying REALITY's sealed session id)
// and then completes the handshake against it: suites 0x1301, 0x1302, 0x1303; groups X25519,
// secp256r1 and X25519MLKEM768; server signatures ECDSA, RSA-PSS and Ed25519. TLS 1.3 only: no
// early data, no client certificates, no HelloRetryRequest. Resumption with a PSK from an
// earlier session's ticket (psk_dhe_ke: the key shares are still used) when the hello offers one;
// a server that declines it gets a full handshake.
//
// The returned stream treats the end of the stream below without the peer's close_notify as an
// error of kind ErrUnexpectedEof, so a cut connection is never mistaken for a complete one, and
// sends close_notify on ShutdownWrite. Session tickets are handed to `on_ticket`, or dropped
// without one. A KeyUpdate from the
// server is followed, and answered when the server asks; this side never starts one itself (at
// 16 KiB per record, the AEAD limits are some 2^24 records away, beyond any tunnel's life in
// practice).
// Thread-compatible, like every Stream; Handshake runs on its caller's strand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/stream.h"
#include "engine/tls/tls13/offered_hello.h"
#include "engine/tls/tls13/session.h"

namespace engine::tls13 {

namespace internal {
class Connection;
}

// Checks the server's certificate chain (DER, leaf first) and returns an error naming the reason.
using ChainVerifier =
    std::function<base::Result<void>(std::span<const std::vector<std::uint8_t>> chain_der)>;

struct HandshakeParams {
  OfferedHello hello;
  // Called with the Certificate message's certs (DER) before CertificateVerify is checked; its
  // error aborts the handshake with bad_certificate and is returned wrapped.
  ChainVerifier verify_chain;
  // REALITY: accept a CertificateVerify with Ed25519 (0x0807) even if it was not offered.
  bool accept_unoffered_ed25519 = false;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
  // Called, on the stream's reads, with each session ticket the server sends after the handshake.
  std::function<void(SessionTicket)> on_ticket;
};

struct HandshakeInfo {
  std::uint16_t cipher_suite = 0;
  std::uint16_t group = 0;
  std::string alpn;                        // empty when the server chose none
  std::vector<std::uint8_t> server_hello;  // the ServerHello handshake message as received
  bool resumed = false;                    // the server took the offered PSK
};

class Tls13Stream final : public Stream {
 public:
  // Wraps a connection whose handshake is complete (for this module's handshakes).
  Tls13Stream(std::unique_ptr<internal::Connection> conn, HandshakeInfo info);
  ~Tls13Stream() override;

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override;
  net::awaitable<Result<void>> WaitReadable() override;
  net::awaitable<Result<void>> ShutdownWrite() override;
  void Close() override;

  const HandshakeInfo& info() const { return info_; }
  // For the vision flow's switch to direct copying: writes bytes straight to the stream below
  // (after anything already queued) ...
  net::awaitable<Result<std::size_t>> WriteRaw(net::const_buffer buf);
  // ... and from now on, ReadSome returns first any plaintext already decrypted but not yet
  // returned, then ciphertext bytes read from below but not yet decrypted (as raw bytes), then raw
  // reads from below.
  void SwitchReadToRaw();
  // Half-closes the stream below without sending close_notify (after anything already queued):
  // the end of a direction that went direct.
  net::awaitable<Result<void>> ShutdownWriteRaw();

 private:
  std::unique_ptr<internal::Connection> conn_;
  HandshakeInfo info_;
};

// Runs the client handshake over `next` (owned by the returned stream, or closed on failure)
// within params.timeout. Errors: "tls handshake: ..." carrying ErrTimeout on the deadline,
// ErrUnexpectedEof when the server closes, ErrAlertReceived for the server's alert ("remote
// error: ..."), the verifier's own error (and kinds) for a refused chain; protocol violations
// name what was wrong and are reported to the server with the matching alert.
net::awaitable<Result<std::unique_ptr<Tls13Stream>>> Handshake(std::unique_ptr<Stream> next,
                                                               HandshakeParams params);

// The ordinary verifier: chain to the system roots (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply) or, when PEMs are given, to those only (a pinned leaf counts as an anchor
// even if it is not self-signed); the leaf must match `server_name` (a DNS name, or an IP
// literal); purpose TLS server; current time. Errors name the reason ("certificate verify failed:
// <reason>"). Creation fails for an empty name ("tls: missing server name") and a bad PEM
// ("parse certificate: ...").
base::Result<ChainVerifier> MakeWebPkiVerifier(std::string server_name,
                                               std::vector<std::string> certificate_pem);

}  // namespace engine::tls13
