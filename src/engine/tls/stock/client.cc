#include "engine/tls/stock/client.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/scope_exit.h"
#include "engine/core/timeout.h"

namespace engine::tls {
namespace {

// Plaintext handed to OpenSSL per SSL_write: one full record, so the ciphertext waiting for the
// next stream never exceeds about 17 KiB per direction.
constexpr std::size_t kWriteChunk = 16 * 1024;
// Ciphertext read from the next stream per read during the handshake.
constexpr std::size_t kHandshakeReadSize = 16 * 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The reason text of the oldest queued OpenSSL error (the root cause), and clears the queue.
std::string TakeOpenSslReason() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(first);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof(text));
  return text;
}

bool QueuedUnexpectedEof() {
  const unsigned long e = ERR_peek_error();
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Turns a failed SSL call into an Error under `context`.
Error SslCallError(SSL* ssl, int err, std::string_view context) {
  if (err == SSL_ERROR_SSL && QueuedUnexpectedEof()) {
    ERR_clear_error();
    return Error(ErrUnexpectedEof).Wrap(context);
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return Error::Msg(std::string("certificate verify failed: ") +
                      X509_verify_cert_error_string(verify))
        .Wrap(context);
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return Error(ErrUnexpectedEof).Wrap(context);
  }
  return Error::Msg(TakeOpenSslReason()).Wrap(context);
}

// The TLS layer of one connection. OpenSSL works on two memory BIOs: ciphertext from the next
// stream is fed into `rbio_`, and records OpenSSL produces collect in `wbio_` until sent.
//
// A ReadSome and a Write may be pending at once (the relay runs both directions on one strand).
// OpenSSL calls themselves never interleave (the strand runs one coroutine at a time between
// suspensions); what must not overlap is sending: the next stream takes one Write at a time, and
// records must leave in the order OpenSSL made them. So sending is guarded by a writer lock:
// whoever holds it drains `wbio_` completely, including records a read appended meanwhile (a
// KeyUpdate answer). A read that finds the lock taken leaves its records to the holder. Only
// ReadSome (and the handshake) read from the next stream.
class TlsStream final : public Stream {
 public:
  // `owner` keeps the client (whose session cache OpenSSL calls into) alive as long as the
  // connection.
  TlsStream(std::unique_ptr<Stream> next, SslPtr ssl, BIO* rbio, BIO* wbio,
            std::shared_ptr<const void> owner)
      : owner_(std::move(owner)),
        next_(std::move(next)),
        ssl_(std::move(ssl)),
        rbio_(rbio),
        wbio_(wbio) {}
  ~TlsStream() override { Close(); }

  net::awaitable<Result<void>> Handshake();

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override;
  net::awaitable<Result<void>> WaitReadable() override;
  net::awaitable<Result<void>> ShutdownWrite() override;
  void Close() override;

 private:
  // Holds the writer lock for its lifetime; releasing it wakes a waiting writer.
  class WriterLock {
   public:
    explicit WriterLock(TlsStream& s) : s_(&s) { s.writing_ = true; }
    WriterLock(WriterLock&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    WriterLock& operator=(WriterLock&&) = delete;
    ~WriterLock() {
      if (s_ == nullptr) return;
      s_->writing_ = false;
      if (s_->writer_wait_ != nullptr) s_->writer_wait_->cancel();
    }

   private:
    TlsStream* s_;
  };

  net::awaitable<Result<WriterLock>> LockWriter(std::string_view context);
  // Sends everything in wbio_. REQUIRES: the writer lock is held.
  net::awaitable<Result<void>> Flush();
  // Reads ciphertext from the next stream into rbio_, using `scratch` as the landing buffer. At
  // the next stream's end, marks rbio_ so that OpenSSL sees the end of input.
  net::awaitable<Result<void>> Fill(net::mutable_buffer scratch);

  bool read_outcome_held_ = false;     // ReadSome met the end or an error after returning data
  std::shared_ptr<const void> owner_;  // declared first: released after the SSL object
  std::unique_ptr<Stream> next_;
  SslPtr ssl_;
  BIO* rbio_;                                 // owned by ssl_
  BIO* wbio_;                                 // owned by ssl_
  bool writing_ = false;                      // the writer lock
  net::steady_timer* writer_wait_ = nullptr;  // a writer waiting for the lock, woken by cancel
  bool close_notify_sent_ = false;
  bool closed_ = false;
};

net::awaitable<Result<TlsStream::WriterLock>> TlsStream::LockWriter(std::string_view context) {
  while (writing_) {
    net::steady_timer wait(co_await net::this_coro::executor, net::steady_timer::time_point::max());
    writer_wait_ = &wait;
    {
      // Cleared on every exit, including a frame destroyed by cancellation.
      base::ScopeExit clear([this] { writer_wait_ = nullptr; });
      auto [ec] = co_await wait.async_wait(kAwaitResult);
      (void)ec;
    }
    if (closed_) break;
    // Woken by anything but a release (a cancelled caller): give up.
    if (writing_) co_return Error(ErrClosed).Wrap(context);
  }
  if (closed_) co_return Error(ErrClosed).Wrap(context);
  co_return WriterLock(*this);
}

net::awaitable<Result<void>> TlsStream::Flush() {
  std::vector<char> out;
  for (;;) {
    const std::size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) co_return Result<void>{};
    // Copied out first: a read may append to wbio_ (and move its memory) while the write waits.
    out.resize(pending);
    const int got = BIO_read(wbio_, out.data(), static_cast<int>(pending));
    if (got <= 0) co_return Error(ErrIo, "tls: lost outgoing records");
    Result<std::size_t> w = co_await next_->Write(net::buffer(out.data(), std::size_t(got)));
    if (!w) co_return w.error();
  }
}

net::awaitable<Result<void>> TlsStream::Fill(net::mutable_buffer scratch) {
  Result<std::size_t> n = co_await next_->ReadSome(scratch);
  if (!n) co_return n.error();
  if (*n == 0) {
    BIO_set_mem_eof_return(rbio_, 0);
    co_return Result<void>{};
  }
  if (BIO_write(rbio_, scratch.data(), static_cast<int>(*n)) != static_cast<int>(*n)) {
    co_return Error(ErrIo, "tls: buffer incoming records");
  }
  co_return Result<void>{};
}

net::awaitable<Result<void>> TlsStream::Handshake() {
  std::vector<char> scratch(kHandshakeReadSize);
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    std::optional<Error> failure;
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
      failure = SslCallError(ssl_.get(), err, "tls handshake");
    }
    {
      // Sends our flight, or on failure the alert that tells the server why.
      Result<WriterLock> lock = co_await LockWriter("tls handshake");
      if (!lock) co_return lock.error();
      Result<void> sent = co_await Flush();
      if (failure) co_return *failure;
      if (!sent) co_return sent.error().Wrap("tls handshake");
    }
    if (err == SSL_ERROR_NONE) co_return Result<void>{};
    Result<void> filled = co_await Fill(net::buffer(scratch));
    if (!filled) co_return filled.error().Wrap("tls handshake");
  }
}

net::awaitable<Result<std::size_t>> TlsStream::ReadSome(net::mutable_buffer buf) {
  if (closed_) co_return Error(ErrClosed).Wrap("tls read");
  if (buf.size() == 0) co_return std::size_t{0};
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
    if (rc == 1) {
      // One call yields at most one record; records already received fill the rest of the
      // buffer too, which halves the caller's round trips in a bulk transfer. A failure here
      // is left for the next call to report.
      auto* base = static_cast<char*>(buf.data());
      while (n < buf.size() && (SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(rbio_) > 0)) {
        std::size_t more = 0;
        ERR_clear_error();
        const int more_rc = SSL_read_ex(ssl_.get(), base + n, buf.size() - n, &more);
        if (more_rc != 1) {
          // The end of the stream or an error was taken from the records already here; the
          // next call reports it, and WaitReadable must not wait for the socket meanwhile.
          if (SSL_get_error(ssl_.get(), more_rc) != SSL_ERROR_WANT_READ) read_outcome_held_ = true;
          ERR_clear_error();
          break;
        }
        n += more;
      }
      co_return n;
    }
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if (err != SSL_ERROR_WANT_READ) co_return SslCallError(ssl_.get(), err, "tls read");
    // Records the read produced (a KeyUpdate answer) go out now unless a writer is sending; the
    // writer drains them with its own.
    if (!writing_ && BIO_ctrl_pending(wbio_) > 0) {
      WriterLock lock(*this);
      Result<void> sent = co_await Flush();
      if (!sent) co_return sent.error().Wrap("tls read");
    }
    // The caller's buffer is free until OpenSSL decrypts into it, so ciphertext lands there.
    Result<void> filled = co_await Fill(buf);
    if (!filled) co_return filled.error();
  }
}

net::awaitable<Result<std::size_t>> TlsStream::Write(net::const_buffer buf) {
  if (closed_) co_return Error(ErrClosed).Wrap("tls write");
  if (close_notify_sent_) co_return Error::Msg("tls write: write after shutdown");
  Result<WriterLock> lock = co_await LockWriter("tls write");
  if (!lock) co_return lock.error();
  const auto* data = static_cast<const char*>(buf.data());
  std::size_t done = 0;
  while (done < buf.size()) {
    const std::size_t chunk = std::min(kWriteChunk, buf.size() - done);
    ERR_clear_error();
    std::size_t written = 0;
    const int rc = SSL_write_ex(ssl_.get(), data + done, chunk, &written);
    if (rc != 1) co_return SslCallError(ssl_.get(), SSL_get_error(ssl_.get(), rc), "tls write");
    done += written;
    Result<void> sent = co_await Flush();
    if (!sent) co_return sent.error();
  }
  co_return buf.size();
}

net::awaitable<Result<void>> TlsStream::WaitReadable() {
  if (closed_) co_return Error(ErrClosed).Wrap("tls read");
  if (read_outcome_held_ || SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(rbio_) > 0 ||
      (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0) {
    co_return Result<void>{};
  }
  // Readable ciphertext may turn out to hold no data (a session ticket); ReadSome then waits.
  co_return co_await next_->WaitReadable();
}

net::awaitable<Result<void>> TlsStream::ShutdownWrite() {
  if (closed_) co_return Error(ErrClosed).Wrap("tls shutdown");
  if (close_notify_sent_) co_return Result<void>{};
  Result<WriterLock> lock = co_await LockWriter("tls shutdown");
  if (!lock) co_return lock.error();
  close_notify_sent_ = true;
  ERR_clear_error();
  // Returns 0: close_notify is queued and the peer's is still to come; reads go on.
  if (SSL_shutdown(ssl_.get()) < 0) {
    co_return Error::Msg(TakeOpenSslReason()).Wrap("tls shutdown");
  }
  Result<void> sent = co_await Flush();
  if (!sent) co_return sent.error();
  co_return co_await next_->ShutdownWrite();
}

void TlsStream::Close() {
  if (closed_) return;
  closed_ = true;
  next_->Close();
  if (writer_wait_ != nullptr) writer_wait_->cancel();
}

// ALPN's wire form: each protocol name preceded by its length.
Result<std::string> AlpnWire(const std::vector<std::string>& alpn) {
  std::string wire;
  for (const std::string& p : alpn) {
    if (p.empty() || p.size() > 255) return Error::Msg("invalid alpn protocol: " + p);
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

bool IsIpLiteral(const std::string& name) {
  boost::system::error_code ec;
  (void)net::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

// Sessions the server handed out for resumption (TLS 1.3 tickets are used once each). A new
// connection to the same node resumes one and skips the certificate exchange and its checks,
// which were made when the session was first established under this same configuration.
constexpr std::size_t kMaxCachedSessions = 8;

struct Client::Impl {
  ~Impl() {
    for (SSL_SESSION* s : sessions) SSL_SESSION_free(s);
  }

  // Takes one cached session for a new connection; null when there is none.
  SSL_SESSION* TakeSession() {
    std::lock_guard lock(mu);
    while (!sessions.empty()) {
      SSL_SESSION* s = sessions.front();
      sessions.pop_front();
      if (SSL_SESSION_is_resumable(s) == 1) return s;
      SSL_SESSION_free(s);
    }
    return nullptr;
  }

  void Keep(SSL_SESSION* s) {
    std::lock_guard lock(mu);
    sessions.push_back(s);
    while (sessions.size() > kMaxCachedSessions) {
      SSL_SESSION_free(sessions.front());
      sessions.pop_front();
    }
  }

  // OpenSSL's callback for a new session; takes ownership of it.
  static int OnNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* impl = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (impl == nullptr) return 0;
    impl->Keep(session);
    return 1;
  }

  SslCtxPtr ctx;
  std::string alpn_wire;
  bool name_is_ip = false;
  std::mutex mu;
  std::deque<SSL_SESSION*> sessions;  // guarded by mu; owned
};

Client::Client(ClientConfig config, std::unique_ptr<Impl> impl)
    : config_(std::move(config)), impl_(std::move(impl)) {}

Client::~Client() = default;

Result<std::shared_ptr<const Client>> Client::Create(ClientConfig config) {
  // Without a name the leaf's identity could not be checked at all.
  if (config.server_name.empty()) return Error::Msg("tls: missing server name");
  auto impl = std::make_unique<Impl>();
  Result<std::string> alpn = AlpnWire(config.alpn);
  if (!alpn) return alpn.error();
  impl->alpn_wire = std::move(*alpn);
  impl->name_is_ip = IsIpLiteral(config.server_name);

  ERR_clear_error();
  impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!impl->ctx) return Error::Msg(TakeOpenSslReason()).Wrap("tls: create context");
  SSL_CTX* ctx = impl->ctx.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A TLS 1.2 renegotiation would make a write wait for a read; nothing legitimate needs it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // An idle connection gives its record buffers back, so a kept-open tunnel costs little memory.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_app_data(ctx, impl.get());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &Impl::OnNewSession);

  if (config.certificate_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Error::Msg(TakeOpenSslReason()).Wrap("tls: load system roots");
    }
  } else {
    std::string pem;
    for (std::size_t i = 0; i < config.certificate_pem.size(); ++i) {
      if (i > 0) pem += '\n';
      pem += config.certificate_pem[i];
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return Error::Msg(TakeOpenSslReason()).Wrap("parse certificate");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int count = 0;
    for (;;) {
      ERR_clear_error();
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) {
        const unsigned long e = ERR_peek_last_error();
        // Running out of PEM blocks is the normal end; anything else is a broken PEM.
        if (count > 0 && ERR_GET_LIB(e) == ERR_LIB_PEM &&
            ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          break;
        }
        if (count == 0 && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          return Error::Msg("parse certificate: no certificate found");
        }
        return Error::Msg(TakeOpenSslReason()).Wrap("parse certificate");
      }
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        return Error::Msg(TakeOpenSslReason()).Wrap("parse certificate");
      }
      ++count;
    }
    // A given certificate is an anchor in its own right, even when it is a leaf or an
    // intermediate (a node's own self-issued certificate is the usual case).
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  }
  return std::shared_ptr<const Client>(new Client(std::move(config), std::move(impl)));
}

net::awaitable<Result<std::unique_ptr<Stream>>> Client::Handshake(
    std::unique_ptr<Stream> next) const {
  ERR_clear_error();
  SslPtr ssl(SSL_new(impl_->ctx.get()));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!ssl || rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    next->Close();
    co_return Error::Msg(TakeOpenSslReason()).Wrap("tls handshake");
  }
  // An empty read BIO means "wait for more", not the end of input.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl.get(), rbio, wbio);
  SSL_set_connect_state(ssl.get());
  const std::string& name = config_.server_name;
  bool setup_ok = true;
  if (impl_->name_is_ip) {
    setup_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    setup_ok = SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1 &&
               SSL_set1_host(ssl.get(), name.c_str()) == 1;
  }
  if (setup_ok && !impl_->alpn_wire.empty()) {
    // The one OpenSSL call that returns 0 on success.
    setup_ok = SSL_set_alpn_protos(ssl.get(),
                                   reinterpret_cast<const unsigned char*>(impl_->alpn_wire.data()),
                                   static_cast<unsigned>(impl_->alpn_wire.size())) == 0;
  }
  if (!setup_ok) {
    next->Close();
    co_return Error::Msg(TakeOpenSslReason()).Wrap("tls handshake");
  }
  if (SSL_SESSION* session = impl_->TakeSession()) {
    // Resumption is an optimisation: when it cannot be offered the handshake is a full one.
    (void)SSL_set_session(ssl.get(), session);
    SSL_SESSION_free(session);
  }

  auto stream =
      std::make_unique<TlsStream>(std::move(next), std::move(ssl), rbio, wbio, shared_from_this());
  Result<void> done =
      co_await WithTimeout(stream->Handshake(), config_.handshake_timeout, "tls handshake");
  if (!done) {
    stream->Close();
    co_return done.error();
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace engine::tls
