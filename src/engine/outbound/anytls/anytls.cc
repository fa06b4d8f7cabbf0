#include "engine/outbound/anytls/anytls.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/scope_exit.h"
#include "engine/core/socks_address.h"
#include "platform/crypto/crypto.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new in its
// -Wmismatched-new-delete analysis; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::outbound {
namespace anytls {
namespace {

// What the Settings frame names as this client.
constexpr std::string_view kClientName = "veln-engine/1";
constexpr std::chrono::seconds kDefaultIdleTimeout{30};
// Read from the TLS stream per read: a TLS record's worth, more when a frame needs it.
constexpr std::size_t kReadAhead = 16 * 1024;
// After the local side has ended its stream (AnyTLS cannot half-close), the stream ends once the
// server has sent nothing for this long, so a server that never ends it cannot hold it open.
constexpr std::chrono::seconds kDefaultHalfClosedIdle{5};

std::size_t RandomIn(std::size_t lo, std::size_t hi) {
  if (hi <= lo) return lo;
  std::uint8_t r[4];
  if (!platform::crypto::RandomBytes(r)) return lo;
  const std::uint32_t x = static_cast<std::uint32_t>(r[0]) << 24 |
                          static_cast<std::uint32_t>(r[1]) << 16 |
                          static_cast<std::uint32_t>(r[2]) << 8 | r[3];
  return lo + x % (hi - lo);
}

}  // namespace

// Bytes read from the session's TLS stream, [begin, end) of a buffer that is taken only when data
// arrives (never zero-filled) and given back as soon as everything read was handled.
class InBuffer {
 public:
  std::span<const std::uint8_t> data() const { return {buf_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  std::size_t capacity() const { return capacity_; }
  // Drops `n` handled bytes from the front; the buffer goes once nothing is left.
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) Release();
  }
  void Release() {
    buf_.reset();
    capacity_ = begin_ = end_ = 0;
  }
  // Room after the held bytes for at least `want` more, moving or regrowing as needed.
  net::mutable_buffer Prepare(std::size_t want) {
    const std::size_t held = end_ - begin_;
    if (capacity_ - end_ < want) {
      if (capacity_ < held + want) {
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(held + want);
        if (held > 0) std::memcpy(grown.get(), buf_.get() + begin_, held);
        buf_ = std::move(grown);
        capacity_ = held + want;
      } else if (held > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, held);
      }
      begin_ = 0;
      end_ = held;
    }
    return net::buffer(buf_.get() + end_, capacity_ - end_);
  }
  void Commit(std::size_t n) { end_ += n; }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

// One TLS connection to the node. Used by one stream at a time (or held idle by the pool), so
// it needs no lock of its own.
struct Session {
  std::unique_ptr<Stream> tls;
  std::shared_ptr<const PaddingScheme> scheme;  // shapes this session's writes
  std::uint64_t seq = 0;
  std::uint32_t packets = 1;  // packet 0 (authentication) is sent on creation
  std::uint32_t next_stream = 1;
  bool settings_sent = false;
  bool answered = false;  // the server has sent a frame
  int peer_version = 0;
  InBuffer in;  // bytes read from the TLS stream and not yet handled
  std::chrono::steady_clock::time_point idle_since{};

  ~Session() {
    if (tls) tls->Close();
  }

  // Writes `b` as the session's next packet, shaped while the scheme says so.
  net::awaitable<Result<void>> WritePacket(Bytes b) {
    const std::uint32_t n = packets++;
    const std::vector<Bytes> writes = scheme->Shape(n, std::move(b), RandomIn);
    for (const Bytes& w : writes) {
      Result<std::size_t> r = co_await tls->Write(net::buffer(w));
      if (!r) co_return r.error();
    }
    co_return Result<void>{};
  }
};

// Idle sessions of one outbound and the scheme for new ones.
struct Pool {
  mutable std::mutex mu;
  // Guarded by mu: idle sessions, oldest first.
  std::deque<std::unique_ptr<Session>> idle;
  std::shared_ptr<const PaddingScheme> scheme =
      std::make_shared<const PaddingScheme>(PaddingScheme::Default());
  std::uint64_t made = 0;
  bool closed = false;
  std::chrono::steady_clock::duration idle_timeout = kDefaultIdleTimeout;
  std::size_t min_idle = 0;
  std::chrono::steady_clock::duration half_closed_idle = kDefaultHalfClosedIdle;

  // The newest idle session, after closing the expired ones beyond min_idle.
  std::unique_ptr<Session> Take() {
    std::vector<std::unique_ptr<Session>> expired;  // closed outside the lock
    std::unique_ptr<Session> s;
    {
      std::lock_guard lock(mu);
      const auto now = std::chrono::steady_clock::now();
      while (idle.size() > min_idle && now - idle.front()->idle_since > idle_timeout) {
        expired.push_back(std::move(idle.front()));
        idle.pop_front();
      }
      if (!idle.empty()) {
        s = std::move(idle.back());
        idle.pop_back();
      }
    }
    return s;
  }
  void Give(std::unique_ptr<Session> s) {
    std::lock_guard lock(mu);
    if (closed) return;  // closed by its destructor
    s->idle_since = std::chrono::steady_clock::now();
    idle.push_back(std::move(s));
  }
  std::shared_ptr<const PaddingScheme> Scheme() const {
    std::lock_guard lock(mu);
    return scheme;
  }
  void SetScheme(std::shared_ptr<const PaddingScheme> s) {
    std::lock_guard lock(mu);
    scheme = std::move(s);
  }
};

namespace {

// One proxied connection: a stream of a session it holds while open.
class AnyTlsStream final : public Stream {
 public:
  AnyTlsStream(std::unique_ptr<Session> session, std::uint32_t id, std::shared_ptr<Pool> pool,
               net::any_io_executor executor, log::Scope log)
      : session_(std::move(session)),
        id_(id),
        pool_(std::move(pool)),
        executor_(std::move(executor)),
        log_(std::move(log)) {}
  ~AnyTlsStream() override { Close(); }

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    for (;;) {
      if (pending_ > 0 && session_) {
        // The data is returned from where it was read, without a copy in between.
        const std::size_t n = std::min(buf.size(), pending_);
        std::memcpy(buf.data(), session_->in.data().data(), n);
        session_->in.Consume(n);
        pending_ -= n;
        co_return n;
      }
      if (fin_ || linger_ended_) co_return std::size_t{0};
      if (closed_ || !session_) co_return Error(ErrClosed).Wrap("anytls read");
      reading_ = true;
      Result<void> r = co_await ReadFrame();
      reading_ = false;
      if (!r && linger_ended_) co_return std::size_t{0};
      if (!r) {
        broken_ = true;
        // The relay ends the connection on a read error without a word; a refusal deserves one.
        if (r.error().Is(ErrAnyTlsRefused) || r.error().message().starts_with("anytls: server")) {
          log_.Error(r.error().message());
        }
        co_return r.error();
      }
    }
  }

  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    if (closed_ || !session_) co_return Error(ErrClosed).Wrap("anytls write");
    std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.data()), buf.size());
    auto lock = co_await LockWrite();
    // One packet per write: frames of at most kMaxFrameData bytes, 64 KiB per packet.
    while (!data.empty() || buf.size() == 0) {
      if (closed_) co_return Error(ErrClosed).Wrap("anytls write");
      Bytes packet;
      std::size_t taken = 0;
      while (taken < data.size() && packet.size() < 64 * 1024) {
        const std::size_t n = std::min(kMaxFrameData, data.size() - taken);
        AppendFrame(kPsh, id_, data.subspan(taken, n), packet);
        taken += n;
      }
      data = data.subspan(taken);
      if (packet.empty()) break;
      Result<void> w = co_await session_->WritePacket(std::move(packet));
      if (!w) {
        broken_ = true;
        if (!session_->answered) {  // closed before a word: the password, most likely
          log_.Error(std::string(ErrAnyTlsRefused.text));
          co_return Error(ErrAnyTlsRefused,
                          std::string(ErrAnyTlsRefused.text) + " (" + w.error().message() + ")");
        }
        co_return w.error();
      }
    }
    co_return buf.size();
  }

  net::awaitable<Result<void>> WaitReadable() override {
    if (pending_ > 0 || fin_ || linger_ended_ || closed_ || !session_) co_return Result<void>{};
    if (!session_->in.empty()) co_return Result<void>{};
    Result<void> r = co_await session_->tls->WaitReadable();
    if (!r && linger_ended_) co_return Result<void>{};
    co_return r;
  }

  // AnyTLS has no half-close: the stream ends, with FIN, when it is closed. Until then the server
  // may still answer; once it has been quiet for the half-closed idle time, the stream ends (see
  // Linger).
  net::awaitable<Result<void>> ShutdownWrite() override {
    if (linger_ || closed_ || !session_ || fin_) co_return Result<void>{};
    linger_ = std::make_shared<Linger>(executor_, this);
    last_read_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration idle;
    {
      std::lock_guard lock(pool_->mu);
      idle = pool_->half_closed_idle;
    }
    net::co_spawn(executor_, WatchLinger(linger_, idle), net::detached);
    co_return Result<void>{};
  }

  // Sends FIN (unless the server ended the stream) and gives the session back, in the
  // background. A broken session, or one with I/O pending, is closed instead (the pending
  // operations end with an error; the session goes with the stream).
  void Close() override {
    if (linger_) {
      linger_->self = nullptr;
      linger_->timer.cancel();
    }
    if (closed_ || !session_) return;
    closed_ = true;
    // Data of this stream not yet returned must not reach the session's next stream.
    session_->in.Consume(pending_);
    pending_ = 0;
    if (broken_ || writing_ || reading_) {
      session_->tls->Close();
      return;
    }
    std::unique_ptr<Session> session = std::move(session_);
    if (fin_) {
      pool_->Give(std::move(session));
      return;
    }
    net::co_spawn(
        executor_,
        [session = std::move(session), pool = pool_, id = id_]() mutable -> net::awaitable<void> {
          Bytes fin;
          AppendFrame(kFin, id, {}, fin);
          Result<void> w = co_await session->WritePacket(std::move(fin));
          if (w) pool->Give(std::move(session));
        },
        net::detached);
  }

 private:
  // A simple lock for writers on this stream's strand: the caller's Write and the reader's
  // answer to a heartbeat.
  class WriteGuard {
   public:
    explicit WriteGuard(AnyTlsStream* self) : self_(self) {}
    WriteGuard(WriteGuard&& o) noexcept : self_(std::exchange(o.self_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (self_ == nullptr) return;
      self_->writing_ = false;
      if (self_->write_waiter_ != nullptr) self_->write_waiter_->cancel();
    }

   private:
    AnyTlsStream* self_;
  };
  net::awaitable<WriteGuard> LockWrite() {
    while (writing_) {
      net::steady_timer timer(co_await net::this_coro::executor,
                              net::steady_timer::duration::max());
      write_waiter_ = &timer;
      base::ScopeExit clear([this] { write_waiter_ = nullptr; });
      auto [ec] = co_await timer.async_wait(kAwaitResult);
      (void)ec;
    }
    writing_ = true;
    co_return WriteGuard(this);
  }

  // The local side has ended and the server has been quiet for the half-closed idle time: the
  // stream ends. Its session goes with it (a read may be pending on it, and the server may still
  // send for this stream), which also ends that read.
  struct Linger {
    Linger(const net::any_io_executor& ex, AnyTlsStream* s) : timer(ex), self(s) {}
    net::steady_timer timer;
    AnyTlsStream* self;  // null once the stream is closed
  };
  static net::awaitable<void> WatchLinger(std::shared_ptr<Linger> linger,
                                          std::chrono::steady_clock::duration idle) {
    for (;;) {
      if (linger->self == nullptr) co_return;
      const auto deadline = linger->self->last_read_ + idle;
      if (std::chrono::steady_clock::now() >= deadline) break;
      linger->timer.expires_at(deadline);
      auto [ec] = co_await linger->timer.async_wait(kAwaitResult);
      (void)ec;
    }
    AnyTlsStream& self = *linger->self;
    self.linger_ended_ = true;
    self.broken_ = true;
    if (self.session_) self.session_->tls->Close();
  }

  // Reads and handles one frame.
  net::awaitable<Result<void>> ReadFrame() {
    Session& s = *session_;
    std::optional<Frame> f = ParseFrame(s.in.data());
    if (!f) {
      // The buffer is taken here, once data flows: callers wait without one in WaitReadable (the
      // relay does). Waiting for readability here too, right before the read, delayed first
      // bytes by tens of milliseconds in the node benchmark.
      // Room for the rest of a frame whose header is in, and at least a TLS record.
      std::size_t want = kReadAhead;
      if (s.in.data().size() >= kFrameHeaderSize) {
        const std::size_t length = std::size_t{s.in.data()[5]} << 8 | s.in.data()[6];
        want = std::max(want, kFrameHeaderSize + length - s.in.data().size());
      }
      Result<std::size_t> n = co_await s.tls->ReadSome(s.in.Prepare(want));
      if (n) s.in.Commit(*n);
      if (s.in.empty()) s.in.Release();
      if (!n || *n == 0) {
        if (!s.answered) {
          co_return Error(ErrAnyTlsRefused,
                          std::string(ErrAnyTlsRefused.text) +
                              (n ? std::string() : " (" + n.error().message() + ")"));
        }
        if (!n) co_return n.error().Wrap("anytls: session ended");
        co_return Error(ErrUnexpectedEof, "anytls: session ended");
      }
      co_return Result<void>{};
    }
    s.answered = true;
    if (f->command == kPsh && f->stream_id == id_ && !f->data.empty()) {
      // The data stays where it is and is returned from there.
      s.in.Consume(f->size - f->data.size());
      pending_ = f->data.size();
      last_read_ = std::chrono::steady_clock::now();
      co_return Result<void>{};
    }
    // What the frame holds is used before its bytes are dropped below.
    base::ScopeExit drop([&s, size = f->size] { s.in.Consume(size); });
    switch (f->command) {
      case kPsh:
        break;
      case kFin:
        if (f->stream_id == id_) fin_ = true;
        break;
      case kAlert:
        co_return Error::Msg("anytls: server alert: " +
                             std::string(f->data.begin(), f->data.end()));
      case kUpdatePaddingScheme: {
        Result<PaddingScheme> scheme =
            PaddingScheme::Parse(std::string(f->data.begin(), f->data.end()));
        if (scheme) {
          pool_->SetScheme(std::make_shared<const PaddingScheme>(std::move(*scheme)));
        } else {
          log_.Warn(scheme.error().message());
        }
        break;
      }
      case kSynAck:
        if (f->stream_id == id_ && !f->data.empty()) {
          co_return Error::Msg("anytls: server refused the stream: " +
                               std::string(f->data.begin(), f->data.end()));
        }
        break;
      case kHeartRequest: {
        auto lock = co_await LockWrite();
        Bytes answer;
        AppendFrame(kHeartResponse, f->stream_id, {}, answer);
        Result<void> w = co_await s.WritePacket(std::move(answer));
        if (!w) co_return w.error();
        break;
      }
      case kServerSettings: {
        const std::map<std::string, std::string> settings = ParseSettings(
            std::string_view(reinterpret_cast<const char*>(f->data.data()), f->data.size()));
        auto v = settings.find("v");
        if (v != settings.end()) s.peer_version = std::atoi(v->second.c_str());
        break;
      }
      default:  // Waste, HeartResponse, unknown commands
        break;
    }
    co_return Result<void>{};
  }

  std::unique_ptr<Session> session_;
  std::uint32_t id_;
  std::shared_ptr<Pool> pool_;
  net::any_io_executor executor_;
  log::Scope log_;
  // Stream data received and not yet returned: the first bytes of the session's input.
  std::size_t pending_ = 0;
  bool fin_ = false;                                   // the server ended the stream
  bool linger_ended_ = false;                          // ended after the half-closed idle time
  std::shared_ptr<Linger> linger_;                     // set once the local side has ended
  std::chrono::steady_clock::time_point last_read_{};  // of this stream's data
  bool closed_ = false;
  bool broken_ = false;  // the session failed: never given back
  bool reading_ = false;
  bool writing_ = false;
  net::steady_timer* write_waiter_ = nullptr;

  friend std::size_t outbound::AnyTlsReadBufferBytes(const Stream& stream);
};

}  // namespace
}  // namespace anytls

using anytls::Pool;
using anytls::Session;

Result<std::unique_ptr<AnyTlsOutbound>> AnyTlsOutbound::Create(
    std::string tag, const option::AnyTlsOutbound& options, log::Scope log) {
  NodeChainOptions chain_options;
  chain_options.type = "anytls";
  chain_options.server = options.server;
  chain_options.server_port = options.server_port;
  chain_options.detour = options.detour;
  chain_options.tls = options.tls;
  chain_options.policy.allow_reality = false;
  chain_options.policy.require_tls = true;
  Result<std::unique_ptr<NodeChain>> chain = NodeChain::Create(tag, chain_options, log);
  if (!chain) return chain.error();
  auto pool = std::make_shared<Pool>();
  if (options.idle_session_timeout.count() > 0) pool->idle_timeout = options.idle_session_timeout;
  pool->min_idle = options.min_idle_session;
  return std::unique_ptr<AnyTlsOutbound>(new AnyTlsOutbound(
      std::move(tag), std::move(log), std::move(*chain), options.password, std::move(pool)));
}

AnyTlsOutbound::~AnyTlsOutbound() { Close(); }

Result<void> AnyTlsOutbound::Start(const OutboundLookup& lookup) { return chain().Start(lookup); }

void AnyTlsOutbound::Close() {
  std::deque<std::unique_ptr<Session>> idle;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
  }
  NodeOutbound::Close();
}

std::size_t AnyTlsOutbound::IdleSessions() const {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

void AnyTlsOutbound::SetHalfClosedIdle(std::chrono::steady_clock::duration idle) {
  std::lock_guard lock(pool_->mu);
  pool_->half_closed_idle = idle;
}

std::size_t AnyTlsReadBufferBytes(const Stream& stream) {
  const auto* s = dynamic_cast<const anytls::AnyTlsStream*>(&stream);
  if (s == nullptr || !s->session_) return 0;
  return s->session_->in.capacity();
}

std::uint64_t AnyTlsOutbound::SessionsMade() const {
  std::lock_guard lock(pool_->mu);
  return pool_->made;
}

net::awaitable<Result<std::unique_ptr<Session>>> AnyTlsOutbound::NewSession() {
  Result<NodeConnection> c = co_await chain().Connect();
  if (!c) co_return c.error();
  auto s = std::make_unique<Session>();
  s->tls = std::move(c->stream);
  s->scheme = pool_->Scheme();
  {
    std::lock_guard lock(pool_->mu);
    s->seq = ++pool_->made;
  }
  const anytls::Bytes auth =
      anytls::AuthPacket(password_, s->scheme->AuthPadding(anytls::RandomIn));
  Result<std::size_t> w = co_await s->tls->Write(net::buffer(auth));
  if (!w) co_return w.error().Wrap("anytls");
  co_return s;
}

net::awaitable<Result<std::unique_ptr<Stream>>> AnyTlsOutbound::Dial(const Destination& dest) {
  std::string address;
  if (Result<void> r = AppendSocksAddress(dest, address); !r) co_return r.error();
  // A reused session may have been closed by the server while idle: its write fails, and the
  // stream then opens on a new session.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Session> session = attempt == 0 ? pool_->Take() : nullptr;
    const bool reused = session != nullptr;
    if (!session) {
      Result<std::unique_ptr<Session>> made = co_await NewSession();
      if (!made) co_return made.error();
      session = std::move(*made);
    }
    const std::uint32_t id = session->next_stream++;
    anytls::Bytes packet;
    if (!session->settings_sent) {
      const std::string settings = anytls::SettingsText(anytls::kClientName, *session->scheme);
      anytls::AppendFrame(
          anytls::kSettings, 0,
          std::span(reinterpret_cast<const std::uint8_t*>(settings.data()), settings.size()),
          packet);
      session->settings_sent = true;
    }
    anytls::AppendFrame(anytls::kSyn, id, {}, packet);
    anytls::AppendFrame(
        anytls::kPsh, id,
        std::span(reinterpret_cast<const std::uint8_t*>(address.data()), address.size()), packet);
    Result<void> w = co_await session->WritePacket(std::move(packet));
    if (!w) {
      if (reused) continue;
      co_return w.error().Wrap("anytls");
    }
    if (log().Enabled(log::Level::kDebug)) log().Debug("connected to " + dest.ToString());
    co_return std::unique_ptr<Stream>(std::make_unique<anytls::AnyTlsStream>(
        std::move(session), id, pool_, co_await net::this_coro::executor, log()));
  }
  co_return Error::Msg("anytls: no session");
}

OutboundType AnyTlsType() {
  return {"anytls", option::DecodeAnyTls, CreateOutbound<AnyTlsOutbound, option::AnyTlsOutbound>};
}

}  // namespace engine::outbound
