#pragma once
// Verified origin dialing: a TLS client connection to a site of the service's names that is
// accepted only when the key of the site's leaf certificate matches one of the name's pins. The
// ordinary chain and host-name checks play no part; the pin comparison replaces them, and the
// handshake still proves that the site holds the key it presents.
// Thread-safe: the functions keep no state. An OriginConn belongs to one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "altls/pins/pin.h"

typedef struct ssl_st SSL;

namespace altls {

inline constexpr std::chrono::seconds kOriginLimit{15};

// A verified TLS connection to an origin. Closing (or destroying) it closes the socket.
class OriginConn {
 public:
  OriginConn(Conn conn, SSL* ssl) : conn_(std::move(conn)), ssl_(ssl) {}
  OriginConn(const OriginConn&) = delete;
  OriginConn& operator=(const OriginConn&) = delete;
  ~OriginConn();

  // Up to buf.size() bytes; 0 at the end of the stream.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf, const Context& ctx);
  base::Result<> Write(std::span<const std::uint8_t> data, const Context& ctx);
  // Sends close_notify (best effort) and closes the socket.
  void Close();

  SSL* ssl() const { return ssl_; }
  // The SpkiDigest of the presented leaf.
  std::string PeerDigest() const;

 private:
  Conn conn_;
  SSL* ssl_;  // owned
};

// Connects to `address` ("host:port") through `dial` (the system dialer when empty) and runs a
// TLS handshake with `server_name` as SNI, accepting the server only when its leaf's
// SubjectPublicKeyInfo matches `pins`. Without a deadline in `ctx`, 15 seconds apply.
// Errors: the bare ErrNoPin for an empty set (nothing is dialled); ErrKeyMismatch from the key
// check ("... (presented D, pinned P1, P2)"); ErrUnreachable for dial and other handshake failures.
base::Result<std::unique_ptr<OriginConn>> DialOrigin(const Context& ctx, const Dialer& dial,
                                                     std::string_view address,
                                                     std::string_view server_name,
                                                     const PinSet& pins);

// The first queued OpenSSL error's reason, or `fallback`; the queue is cleared.
std::string SslErrorText(std::string fallback);

// Where to connect for `name`: the override when set (its failure wrapped as ErrUnreachable),
// else the source's AddrFor when the source offers one, else name + ":443".
using AddrOverride =
    std::function<base::Result<std::string>(const Context& ctx, std::string_view name)>;
base::Result<std::string> originAddr(const Context& ctx, const AddrOverride& override_addr,
                                     PinSource* source, std::string_view name);

}  // namespace altls
