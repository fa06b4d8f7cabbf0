/*
 * Runs the TLS front: Serve accepts connections and gives each one to handle on its own detached
 * thread, counted in a shared wait group. handle reads the ClientHello without answering
 * (peekSNI), looks up the name's pins and then either terminates locally when the local authority
 * covers the name, or verifies the origin's key on a separate DialOrigin connection, opens a fresh
 * TCP connection, replays the recorded ClientHello bytes and relays both ways with pipe.
 * Termination replays the recorded bytes into OpenSSL from memory before switching its read side
 * to the socket, and picks the leaf per server name through certFor, which issues leaves from the
 * local authority and caches them under a mutex. Every failure is reported only through OnError.
 */
#include "altls/front/front.h"

#include <cerrno>
#include <stop_token>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "altls/dial/origin.h"
#include "engine/router/sniff.h"

namespace altls {

// One issued leaf with its key and the chain certificates sent after it; not_after is the leaf's
// expiry as wall-clock time, used to age the cache.
struct TLSFront::Leaf {
  X509Ptr leaf;
  PkeyPtr key;
  std::vector<X509Ptr> chain;  // the intermediate
  std::chrono::system_clock::time_point not_after;
};

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Every ClientHello failure becomes ErrNoPin with the same prefix, so "EOF", "i/o timeout" and
// sniffing verdicts differ only in the text after it.
base::Error HelloUnreadable(const std::string& why) {
  return base::Error(ErrNoPin).Wrapf("%w: could not read the TLS client hello: " + why);
}

// What the certificate hook of one terminated handshake needs.
struct Termination {
  // The certificate hook runs inside SSL_accept, so it records its failure here for terminate to
  // report after SSL_accept returns.
  TLSFront* front;
  std::optional<base::Error> error;
};

// Picks the leaf for the ClientHello's server name.
int ChooseCert(SSL* ssl, void* arg) {
  // `arg` is the Termination registered with SSL_CTX_set_cert_cb in terminate; returning 0 makes
  // the handshake fail.
  Termination& t = *static_cast<Termination*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  base::Result<std::shared_ptr<const TLSFront::Leaf>> leaf =
      t.front->certFor(hostOnly(sni != nullptr ? sni : ""));
  if (!leaf) {
    t.error = leaf.error();
    return 0;
  }
  if (SSL_use_certificate(ssl, (*leaf)->leaf.get()) != 1 ||
      SSL_use_PrivateKey(ssl, (*leaf)->key.get()) != 1) {
    t.error = base::Error::Msg("altls: cannot use the issued leaf");
    return 0;
  }
  // The chain certificates are added in cache order after the leaf.
  for (const X509Ptr& c : (*leaf)->chain) SSL_add1_chain_cert(ssl, c.get());
  return 1;
}

// Only "http/1.1" is offered; a browser that does not ask for it gets no ALPN answer.
int ChooseAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The protocol list is in ALPN wire form (length byte, then name), and sizeof - 1 leaves out the
  // literal's closing NUL.
  static constexpr unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOurs, sizeof(kOurs) - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // NOACK lets the handshake continue without an ALPN extension instead of failing it.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// A zero or negative setting falls back to 10 seconds; 300 ms stays 300 ms.
std::chrono::nanoseconds TLSFront::handshakeTimeout() const {
  return HandshakeTimeout > std::chrono::nanoseconds::zero() ? HandshakeTimeout
                                                             : kDefaultHandshakeTimeout;
}

// Without an OnError callback failures are dropped silently.
void TLSFront::fail(const std::string& host, const base::Error& err) const {
  if (OnError) OnError(host, err);
}

base::Error TLSFront::Serve(Listener& listener) {
  // shared_from_this requires the front to be owned by a shared_ptr; each thread holds a copy so
  // the front outlives the handlers even if the caller releases it.
  const std::shared_ptr<TLSFront> self = shared_from_this();
  for (;;) {
    base::Result<Conn> conn = listener.Accept();
    if (!conn) return conn.error();
    // The group is counted before the thread starts, so WaitIdle cannot miss a connection that is
    // just being handed over.
    handlers_->Add();
    // The thread takes its own shared_ptr to the wait group so Done stays valid even after the
    // front itself is gone.
    std::thread([front = self, handlers = handlers_, c = std::move(*conn)]() mutable {
      front->handle(std::move(c));
      // This thread may hold the last reference to the front, and OpenSSL keeps per-thread state
      // until the thread ends: both go before the thread counts as ended.
      front.reset();
      OPENSSL_thread_stop();
      handlers->Done();
    }).detach();
  }
}

base::Result<TLSFront::Hello> TLSFront::peekSNI(const Conn& conn, const Context& ctx) {
  Hello hello;
  std::uint8_t buf[4096];
  for (;;) {
    // Every read waits on the context first, so the handshake timeout and the connection's stop
    // token bound the whole wait for a ClientHello.
    if (base::Result<> r = AwaitReady(conn.get(), POLLIN, ctx); !r) {
      return HelloUnreadable(r.error().message());
    }
    // MSG_DONTWAIT keeps a spurious wakeup from blocking past the deadline; the retry branch goes
    // back to AwaitReady.
    const ssize_t n = ::recv(conn.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return HelloUnreadable(std::strerror(errno));
    if (n == 0) return HelloUnreadable("EOF");
    // Every byte read is kept, because passthrough and termination both replay the ClientHello
    // exactly as the browser sent it.
    hello.recorded.insert(hello.recorded.end(), buf, buf + n);
    const engine::router::SniffResult sniffed =
        engine::router::SniffTlsClientHello(hello.recorded);
    switch (sniffed.status) {
      case engine::router::SniffStatus::kFound:
        hello.server_name = sniffed.domain;
        return hello;
      case engine::router::SniffStatus::kNotThis:
        return HelloUnreadable("not a TLS client hello");
      case engine::router::SniffStatus::kNeedMore:
        // The size check runs after appending, so `recorded` can pass the limit by less than one
        // 4096-byte read before the hello is refused.
        if (hello.recorded.size() > kMaxClientHelloBytes) {
          return HelloUnreadable("the client hello is too large");
        }
        break;
    }
  }
}

void TLSFront::handle(Conn conn) {
  // Stop is requested when handle returns by any path, so work started with this context ends with
  // the connection.
  std::stop_source cancel;  // ends this connection's lookups and dials when handling ends
  struct CancelOnExit {
    std::stop_source& s;
    ~CancelOnExit() { s.request_stop(); }
  } cancel_on_exit{cancel};
  Context ctx;
  ctx.stop = cancel.get_token();

  // Only the ClientHello read is bounded by the handshake timeout; the later lookups use the
  // untimed base context with its stop token.
  base::Result<Hello> hello = peekSNI(conn, ctx.WithTimeout(handshakeTimeout()));
  if (!hello) {
    fail("", hello.error());
    return;
  }
  const std::string host = hostOnly(hello->server_name);
  if (host.empty()) {
    fail("", base::Error(ErrNoPin).Wrapf("%w: the connection carried no server name"));
    return;
  }
  if (!Pins) {
    fail(host, base::Error(ErrNoPin).Wrapf("%w: no pin source is configured"));
    return;
  }
  base::Result<PinSet> pins = Pins->PinsFor(ctx, host);
  if (!pins) {
    fail(host, pins.error());
    return;
  }
  // A name the local authority covers is terminated even with an empty pin set; only names that
  // are neither pinned nor covered are refused here.
  const bool covered = CA && CA->Covers(host);
  if (pins->Empty() && !covered) {
    fail(host, base::Error(ErrNoPin).Wrapf("%w: " + host));
    return;
  }
  if (covered) {
    // The bridge looks the origin up again per request, so an unknown address is its to report.
    terminate(std::move(conn), hello->recorded, host);
    return;
  }
  // The address is looked up after the pin check, so a refused name costs no address lookup.
  base::Result<std::string> addr = originAddr(ctx, OriginAddr, Pins.get(), host);
  if (!addr) {
    fail(host, addr.error());
    return;
  }
  {
    // The key is proved on a connection of the front's own, which is closed again; the browser's
    // bytes then go over a second TCP connection to the same address.
    base::Result<std::unique_ptr<OriginConn>> verified =
        DialOrigin(ctx, Dialer, *addr, host, *pins);
    if (!verified) {
      fail(host, verified.error());
      return;
    }
    (*verified)->Close();
  }
  if (OnVerified) OnVerified(host, *pins);
  // The relayed connection has its own 15-second dial limit because the base context has no
  // deadline.
  base::Result<Conn> origin = DialerOr(Dialer)(ctx.WithTimeout(kOriginLimit), "tcp", *addr);
  if (!origin) {
    fail(host, base::Error(ErrUnreachable).Wrapf("%w: " + origin.error().message()));
    return;
  }
  // The recorded ClientHello is sent first so the origin sees the browser's handshake from its
  // start; pipe then relays everything after it.
  if (base::Result<> w = WriteAll(*origin, hello->recorded, ctx.WithTimeout(kOriginLimit)); !w) {
    fail(host, base::Error(ErrUnreachable).Wrapf("%w: " + w.error().message()));
    return;
  }
  pipe(conn, *origin);
}

void TLSFront::terminate(Conn conn, std::span<const std::uint8_t> recorded,
                         const std::string& host) {
  if (!Bridge) {
    fail(host, base::Error(ErrNoPin).Wrapf("%w: no bridge is configured for the trusted path"));
    return;
  }
  const auto refused = [&](const std::string& why) {
    fail(host, base::Error(ErrNoPin).Wrapf("%w: the browser refused our certificate for " + host +
                                           ": " + why));
  };
  // A fresh context per connection lets the certificate hook carry this connection's Termination
  // as its argument.
  std::unique_ptr<SSL_CTX, CtxFree> tls(SSL_CTX_new(TLS_server_method()));
  if (!tls) return refused("cannot create a TLS context");
  // Clients that cannot offer TLS 1.2 or later fail the handshake and are reported as a refusal.
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(tls.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_alpn_select_cb(tls.get(), ChooseAlpn, nullptr);
  Termination t{this, std::nullopt};
  SSL_CTX_set_cert_cb(tls.get(), ChooseCert, &t);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls.get()));
  if (!ssl) return refused("cannot create a TLS connection");

  const int fd = conn.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The ClientHello is read again from memory, then the socket takes over.
  BIO* replay = BIO_new_mem_buf(recorded.data(), static_cast<int>(recorded.size()));
  // An eof return of -1 makes an exhausted memory buffer look like "no data yet", so SSL_accept
  // returns WANT_READ instead of failing.
  BIO_set_mem_eof_return(replay, -1);
  SSL_set0_rbio(ssl.get(), replay);
  // Writes go straight to the socket from the start; only the read side needs the replay.
  SSL_set0_wbio(ssl.get(), BIO_new_socket(fd, BIO_NOCLOSE));
  bool replayed = false;

  // A browser that stalls the handshake is cut off like one that never sends its ClientHello.
  const Context ctx = Context{}.WithTimeout(handshakeTimeout());
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_accept(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    // A failure inside the certificate hook is reported with its own reason before the OpenSSL
    // error is looked at.
    if (t.error) return refused(t.error->message());
    // The read side switches to the socket only once every recorded byte has been consumed, and
    // only once per connection.
    if (err == SSL_ERROR_WANT_READ && !replayed && BIO_ctrl_pending(SSL_get_rbio(ssl.get())) == 0) {
      replayed = true;
      SSL_set0_rbio(ssl.get(), BIO_new_socket(fd, BIO_NOCLOSE));
      continue;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The socket is non-blocking, so each WANT_READ or WANT_WRITE waits for readiness under the
      // handshake deadline.
      if (base::Result<> r = AwaitReady(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx);
          !r) {
        return refused(r.error().message());
      }
      continue;
    }
    // SslErrorText takes the queued OpenSSL reason when there is one, and the fallback otherwise;
    // SYSCALL usually means the peer went away.
    return refused(SslErrorText(err == SSL_ERROR_SYSCALL ? "connection closed" : "failed"));
  }
  // The SSL handed to OriginConn keeps its context referenced after `tls` releases its own, so the
  // hook would otherwise point at a dead frame.
  SSL_CTX_set_cert_cb(tls.get(), nullptr, nullptr);  // `t` lives on this stack only
  OriginStream browser(std::make_unique<OriginConn>(std::move(conn), ssl.release()));
  // A shared handler pools origin connections across browsers; without one the bridge makes a
  // handler for this connection.
  const std::shared_ptr<BridgeHandler> handler = Handler ? Handler : Bridge->Handler();
  // After the handshake no deadline applies; the handler decides how long the connection lives.
  handler->ServeConn(browser, Context{});
}

base::Result<std::shared_ptr<const TLSFront::Leaf>> TLSFront::certFor(const std::string& host) {
  if (host.empty()) {
    return base::Error(ErrNoPin).Wrapf("%w: the browser sent no server name");
  }
  // The lock is held across issuing, so a leaf is issued once per host even when connections
  // arrive together.
  std::lock_guard lock(cert_mu_);
  const auto now = std::chrono::system_clock::now();
  // An entry is reused only until its `until` time, one hour before the leaf expires.
  if (auto it = certs_.find(host); it != certs_.end() && now < it->second.until) {
    return it->second.cert;
  }
  if (!CA) return base::Error(ErrNoPin).Wrapf("%w: no local authority");
  base::Result<IssuedCert> issued = CA->Issue(host);
  if (!issued) return issued.error();
  auto leaf = std::make_shared<Leaf>();
  leaf->leaf = std::move(issued->leaf);
  leaf->key = std::move(issued->key);
  // Entries after the first become the chain; any that fail to parse are left out rather than
  // failing the leaf.
  for (std::size_t i = 1; i < issued->chain_der.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(issued->chain_der[i].data());
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(issued->chain_der[i].size()));
    if (c != nullptr) leaf->chain.emplace_back(c);
  }
  int days = 0;
  int secs = 0;
  // A null first time means "now", so days and secs give what is left until notAfter; a 24-hour
  // leaf yields days=1, secs=0, not_after=now+24h and a cache deadline of now+23h.
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(leaf->leaf.get()));
  leaf->not_after = now + std::chrono::hours(24) * days + std::chrono::seconds(secs);
  // With 512 entries the next new host clears the whole map before it is stored, so the map never
  // exceeds 512.
  if (certs_.size() >= kMaxCachedLeaves) certs_.clear();
  certs_[host] = CachedCert{leaf, leaf->not_after - std::chrono::hours(1)};
  return std::shared_ptr<const Leaf>(leaf);
}

void pipe(const Conn& a, const Conn& b) {
  // Each direction copies until its source ends or fails, then half-closes its destination so the
  // other side sees end of stream while the reverse direction keeps running.
  const auto copy = [](int from, int to) {
    char buf[32 * 1024];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t done = 0;
      while (done < n) {
        // Partial sends are resumed from `done`; MSG_NOSIGNAL turns a closed peer into an error
        // instead of SIGPIPE.
        const ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  };
  // The reverse direction runs on its own thread; join keeps pipe from returning until both
  // directions have ended.
  std::thread back(copy, b.get(), a.get());
  copy(a.get(), b.get());
  back.join();
}

}  // namespace altls
