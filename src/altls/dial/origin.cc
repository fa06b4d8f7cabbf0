#include "altls/dial/origin.h"

#include <optional>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

namespace altls {
namespace {

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// What the certificate check shares with the handshake.
struct KeyCheck {
  const PinSet* pins;
  std::optional<base::Error> error;  // set when the check refused the server
};

std::string SpkiDigestOf(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return "";
  std::string digest =
      SpkiDigest(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return digest;
}

// Replaces the chain verification: only the first certificate the server sent counts.
int CheckKey(X509_STORE_CTX* store, void* arg) {
  KeyCheck& check = *static_cast<KeyCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    check.error = base::Error(ErrKeyMismatch).Wrapf("%w: the site presented no certificate");
  } else {
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
    if (len <= 0) {
      check.error = base::Error(ErrKeyMismatch).Wrapf("%w: unreadable certificate: no public key");
    } else {
      const std::span<const std::uint8_t> spki(der, static_cast<std::size_t>(len));
      const bool ok = check.pins->Matches(spki);
      if (!ok) {
        check.error = base::Error(ErrKeyMismatch)
                          .Wrapf("%w (presented " + SpkiDigest(spki) + ", pinned " +
                                 check.pins->String() + ")");
      }
      OPENSSL_free(der);
      if (ok) return 1;
    }
  }
  // Makes OpenSSL send the bad_certificate alert.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

base::Error Unreachable(const std::string& detail) {
  return base::Error(ErrUnreachable).Wrapf("%w: " + detail);
}

}  // namespace

std::string SslErrorText(std::string fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : fallback;
}

OriginConn::~OriginConn() { SSL_free(ssl_); }

base::Result<std::size_t> OriginConn::Read(std::span<std::uint8_t> buf, const Context& ctx) {
  for (;;) {
    ERR_clear_error();
    const int n =
        SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), INT32_MAX)));
    if (n > 0) return static_cast<std::size_t>(n);
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (base::Result<> r =
              AwaitReady(conn_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx);
          !r) {
        return r.error();
      }
      continue;
    }
    // A peer that closes without close_notify ends the stream as well.
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
      const std::string text = SslErrorText("unexpected EOF");
      if (text == "unexpected eof while reading") return std::size_t{0};
      return base::Error::Msg("tls read: " + text);
    }
    return base::Error::Msg("tls read: " + SslErrorText("failed"));
  }
}

base::Result<> OriginConn::Write(std::span<const std::uint8_t> data, const Context& ctx) {
  std::size_t done = 0;
  while (done < data.size()) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, data.data() + done,
                            static_cast<int>(std::min<std::size_t>(data.size() - done, INT32_MAX)));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (base::Result<> r =
              AwaitReady(conn_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx);
          !r) {
        return r.error();
      }
      continue;
    }
    return base::Error::Msg("tls write: " + SslErrorText("failed"));
  }
  return {};
}

void OriginConn::Close() {
  if (conn_) {
    SSL_shutdown(ssl_);
    conn_ = Conn();
  }
}

std::string OriginConn::PeerDigest() const {
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  return leaf != nullptr ? SpkiDigestOf(leaf) : "";
}

base::Result<std::unique_ptr<OriginConn>> DialOrigin(const Context& caller, const Dialer& dial,
                                                     std::string_view address,
                                                     std::string_view server_name,
                                                     const PinSet& pins) {
  if (pins.Empty()) return base::Error(ErrNoPin);
  const Context ctx = caller.deadline ? caller : caller.WithTimeout(kOriginLimit);
  base::Result<Conn> conn = DialerOr(dial)(ctx, "tcp", address);
  if (!conn) return Unreachable(conn.error().message());

  std::unique_ptr<SSL_CTX, CtxDeleter> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) return Unreachable("cannot create a TLS context");
  KeyCheck check{&pins, std::nullopt};
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(tls.get(), CheckKey, &check);
  SSL_CTX_set_session_cache_mode(tls.get(), SSL_SESS_CACHE_OFF);
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(tls.get()));
  if (!ssl) return Unreachable("cannot create a TLS connection");
  const std::string sni(server_name);
  // An IP address is never sent as a server name.
  if (!sni.empty() && !IsIPLiteral(sni)) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  const int fd = conn->get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl.get(), fd);

  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    if (check.error) return *check.error;  // the key check refused; the socket closes
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (base::Result<> r = AwaitReady(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx);
          !r) {
        return Unreachable("tls handshake: " + r.error().message());
      }
      continue;
    }
    return Unreachable("tls handshake: " + SslErrorText(err == SSL_ERROR_SYSCALL
                                                            ? "connection closed by the site"
                                                            : "failed"));
  }
  // The check ran only if the server sent a certificate; a handshake without one is refused.
  if (SSL_get0_peer_certificate(ssl.get()) == nullptr) {
    return base::Error(ErrKeyMismatch).Wrapf("%w: the site presented no certificate");
  }
  // The context's callback argument lives on this stack; the connection no longer needs it.
  SSL_CTX_set_cert_verify_callback(tls.get(), nullptr, nullptr);
  return std::make_unique<OriginConn>(std::move(*conn), ssl.release());
}

base::Result<std::string> originAddr(const Context& ctx, const AddrOverride& override_addr,
                                     PinSource* source, std::string_view name) {
  if (override_addr) {
    base::Result<std::string> addr = override_addr(ctx, name);
    if (!addr) return Unreachable(addr.error().message());
    return addr;
  }
  if (auto* addrs = dynamic_cast<AddrSource*>(source); addrs != nullptr) {
    return addrs->AddrFor(ctx, name);
  }
  return std::string(name) + ":443";
}

}  // namespace altls
