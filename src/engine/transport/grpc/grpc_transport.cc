/*
 * Implements the pooled gRPC tunnel over nghttp2. GrpcPool::Open picks the least-loaded usable
 * H2Connection or dials and starts a new one, then hops onto that connection's strand to submit a
 * POST stream. The resulting Tunnel is wrapped in a GrpcStream. On each connection a ReadLoop
 * coroutine feeds socket bytes to the session. Kick starts a WriteLoop that drains whatever the
 * session produces. The nghttp2 callbacks move data between the session and each Tunnel's outbox
 * and inbox and wake parked readers and writers by cancelling their timers. A connection failure
 * goes through FailAll, which marks every tunnel failed and closed. The pool then drops the
 * connection once it is unusable with no active streams.
 */
#include "engine/transport/grpc/grpc_transport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nghttp2/nghttp2.h>

#include "base/scope_exit.h"
#include "engine/transport/grpc/framing.h"

namespace engine::transport {
namespace internal {
namespace {

// A tunnel's queued request data above which its writes wait.
constexpr std::size_t kMaxQueued = 64 * 1024;
// Receive windows: per stream, and for the whole connection.
constexpr std::int32_t kStreamWindow = 1 << 20;
// With 1 MiB per stream and 16 MiB per connection, sixteen tunnels each holding a full unread
// stream window use up the connection window.
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kReadChunk = 16 * 1024;

using Strand = net::strand<net::io_context::executor_type>;

// Every per-stream refusal is reported under ErrGrpcStream, with `what` as the detail.
Error StreamFailure(std::string what) { return Error(ErrGrpcStream).Wrap(what); }

// The entry points at the caller's strings without copying them, so they must be alive when the
// array is handed to nghttp2.
nghttp2_nv Header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One proxied connection's state on a shared connection. Touched only on the connection's
// strand.
struct Tunnel {
  // The stream id, -1 until nghttp2_submit_request assigns one.
  std::int32_t id = -1;
  // Request side.
  std::string outbox;  // framed messages not yet taken by nghttp2, from outbox_offset
  // Bytes before this offset were already copied out by ReadRequestBody; the buffer is only
  // compacted by Write once all of it is taken.
  std::size_t outbox_offset = 0;
  bool send_eof = false;
  // Set when ReadRequestBody returned NGHTTP2_ERR_DEFERRED; Resume clears it and calls
  // nghttp2_session_resume_data.
  bool deferred = false;  // nghttp2 waits for resume_data
  // Response side.
  GrpcMessageReader reader;
  std::string inbox;  // decoded data not yet read, from inbox_offset
  std::size_t inbox_offset = 0;
  // With automatic WINDOW_UPDATE off, these bytes are only returned to the window by Consume, once
  // the reader has drained the inbox.
  std::size_t unconsumed = 0;  // response bytes not yet acknowledged to the window
  // Stays true only if :status was 200 and no wrong content-type was seen; OnFrameRecv refuses a
  // response HEADERS frame that leaves it false.
  bool headers_ok = false;
  bool recv_eof = false;
  bool closed = false;  // nghttp2 closed the stream
  std::optional<Error> error;
  // Waiters, parked on timers of the strand.
  net::steady_timer* read_waiter = nullptr;
  net::steady_timer* write_waiter = nullptr;

  std::size_t queued() const { return outbox.size() - outbox_offset; }
  // Only the first error is kept, so a later, more generic failure does not hide the cause.
  void Fail(Error e) {
    if (!error) error = std::move(e);
  }
  void WakeAll() {
    if (read_waiter != nullptr) read_waiter->cancel();
    if (write_waiter != nullptr) write_waiter->cancel();
  }
};

// One HTTP/2 client session over one Stream, shared by many tunnels. After Start, the session and
// the tunnel map are only used on `strand_`. Only dead_, active_ and limit_ are atomics, so Usable
// and active can be read from the pool's thread.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(std::unique_ptr<Stream> io, Strand strand, const GrpcOptions& options)
      : io_(std::move(io)), strand_(std::move(strand)), options_(options) {}
  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  const Strand& strand() const { return strand_; }

  // Room for one more stream (read from any thread).
  bool Usable() const { return !dead_.load() && active_.load() < limit_.load(); }
  std::size_t active() const { return active_.load(); }

  // The session and the reader; called once, before the connection is shared.
  Result<void> Start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return Error::Msg("grpc: out of memory");
    // The callbacks and options objects are freed on every return from Start, including the error
    // returns.
    base::ScopeExit free_cb([cb] { nghttp2_session_callbacks_del(cb); });
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) return Error::Msg("grpc: out of memory");
    base::ScopeExit free_opt([opt] { nghttp2_option_del(opt); });
    // Turns off automatic WINDOW_UPDATE, so window credit is only returned through Consume and the
    // consume calls in OnDataChunk.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    if (nghttp2_session_client_new2(&session_, cb, this, opt) != 0) {
      return Error::Msg("grpc: cannot create the HTTP/2 session");
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
            0) {
      return Error::Msg("grpc: cannot send the HTTP/2 settings");
    }
    // From here on the session is only touched on the strand.
    net::co_spawn(strand_, ReadLoop(shared_from_this()), net::detached);
    // This first Kick sends the SETTINGS and the connection window update queued above.
    net::post(strand_, [self = shared_from_this()] { self->Kick(); });
    return {};
  }

  // Closes the connection; its tunnels fail. Any thread.
  void Shutdown() {
    // Set at once so that Usable turns false on any thread, before FailAll runs on the strand.
    dead_ = true;
    net::post(strand_, [self = shared_from_this()] {
      self->FailAll(Error(ErrClosed).Wrap("grpc connection closed"));
    });
  }

  // On the strand: a new request stream.
  net::awaitable<Result<std::shared_ptr<Tunnel>>> OpenTunnel() {
    // After GOAWAY, Shutdown or a failure, no new stream is submitted on this connection.
    if (dead_) co_return Error::Msg("grpc: connection closed");
    auto tunnel = std::make_shared<Tunnel>();
    const std::string path = GrpcTunPath(options_.service_name);
    const nghttp2_nv headers[] = {
        Header(":method", "POST"),
        Header(":scheme", "https"),
        Header(":path", path),
        Header(":authority", options_.authority),
        Header("content-type", "application/grpc"),
        Header("te", "trailers"),
        Header("user-agent", "grpc-go/1.58.3"),
    };
    nghttp2_data_provider provider;
    // The provider refers to the Tunnel by raw pointer; tunnels_ holds the tunnel until
    // OnStreamClose or FailAll.
    provider.source.ptr = tunnel.get();
    provider.read_callback = ReadRequestBody;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, nullptr);
    if (id < 0)
      co_return Error::Msg(std::string("grpc: cannot open a stream: ") + nghttp2_strerror(id));
    tunnel->id = id;
    tunnels_[id] = tunnel;
    ++active_;
    // Kick sends the request HEADERS right away, so the stream is open before any data is written.
    Kick();
    co_return tunnel;
  }

  // On the strand: the tunnel's next data, 0 at its end.
  net::awaitable<Result<std::size_t>> Read(std::shared_ptr<Tunnel> t, net::mutable_buffer buf) {
    // Spurious wakeups are harmless: the loop re-checks its condition after every resume.
    while (t->inbox_offset == t->inbox.size() && !t->error && !t->recv_eof) {
      co_await Park(t->read_waiter);
    }
    // Buffered data is returned before any error or end, so bytes decoded before a failure still
    // reach the reader.
    if (t->inbox_offset < t->inbox.size()) {
      const std::size_t n = std::min(buf.size(), t->inbox.size() - t->inbox_offset);
      std::memcpy(buf.data(), t->inbox.data() + t->inbox_offset, n);
      t->inbox_offset += n;
      if (t->inbox_offset == t->inbox.size()) {
        t->inbox.clear();
        t->inbox_offset = 0;
        // The window is only acknowledged once the whole inbox has been read. A slow reader
        // therefore stops its own stream at 1 MiB unread, without blocking the others.
        Consume(*t);
      }
      co_return n;
    }
    if (t->error) co_return *t->error;
    // A clean END_STREAM in the middle of a gRPC message is reported as a framing error, not as
    // end of data.
    if (!t->reader.AtBoundary()) co_return Error(ErrGrpcFraming).Wrap("stream ended mid-message");
    co_return std::size_t{0};
  }

  // On the strand: queues `buf` as one message once there is room.
  net::awaitable<Result<std::size_t>> Write(std::shared_ptr<Tunnel> t, net::const_buffer buf) {
    while (t->queued() > kMaxQueued && !t->error && !t->closed) co_await Park(t->write_waiter);
    if (t->error) co_return *t->error;
    if (t->closed || t->send_eof) co_return Error(ErrClosed).Wrap("grpc write");
    // The outbox is compacted only when it is fully drained, which keeps outbox_offset valid for
    // ReadRequestBody.
    if (t->outbox_offset > 0 && t->outbox_offset == t->outbox.size()) {
      t->outbox.clear();
      t->outbox_offset = 0;
    }
    // The whole buffer becomes one message, whatever its size; the kMaxQueued wait only happens
    // before appending.
    AppendGrpcHunk(std::string_view(static_cast<const char*>(buf.data()), buf.size()), t->outbox);
    Resume(*t);
    co_return buf.size();
  }

  // On the strand.
  Result<void> EndRequest(Tunnel& t) {
    if (t.error) return *t.error;
    // Calling it again, or after the stream closed, does nothing.
    if (t.closed || t.send_eof) return {};
    t.send_eof = true;
    // Resume wakes a deferred provider, so ReadRequestBody returns the END_STREAM flag once the
    // outbox is empty.
    Resume(t);
    return {};
  }

  // On the strand: resets the stream if it is still open.
  void Abort(Tunnel& t) {
    // There is no reset for a stream that already closed or on a dead session; the tunnel is still
    // failed so parked coroutines return.
    if (!t.closed && !dead_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, t.id, NGHTTP2_CANCEL);
      Kick();
    }
    t.Fail(Error(ErrClosed).Wrap("grpc stream"));
    t.WakeAll();
  }

 private:
  // Runs on the strand for the life of the connection; holding `self` keeps the connection alive
  // while a read is pending.
  static net::awaitable<void> ReadLoop(std::shared_ptr<H2Connection> self) {
    std::vector<std::uint8_t> buf(kReadChunk);
    for (;;) {
      Result<std::size_t> n = co_await self->io_->ReadSome(net::buffer(buf));
      if (!n || *n == 0) {
        // A zero-byte read means the server closed the socket; either way, every tunnel on the
        // connection fails.
        self->FailAll(n ? Error::Msg("grpc: connection closed by the server")
                        : n.error().Wrap("grpc connection"));
        co_return;
      }
      const ssize_t rv = nghttp2_session_mem_recv(self->session_, buf.data(), *n);
      if (rv < 0) {
        self->FailAll(Error::Msg(std::string("grpc: bad HTTP/2 input from the server: ") +
                                 nghttp2_strerror(static_cast<int>(rv))));
        co_return;
      }
      // Received frames often queue output (SETTINGS ACK, WINDOW_UPDATE, RST_STREAM), so a send
      // pass follows each chunk.
      self->Kick();
    }
  }

  // Sends whatever the session has to send, unless a send loop is already running.
  void Kick() {
    // `writing_` allows only one WriteLoop at a time; it is touched only on the strand.
    if (writing_ || dead_) return;
    writing_ = true;
    net::co_spawn(strand_, WriteLoop(shared_from_this()), net::detached);
  }

  static net::awaitable<void> WriteLoop(std::shared_ptr<H2Connection> self) {
    // Cleared on every exit path, so that the next Kick can start a new loop.
    base::ScopeExit done([&self] { self->writing_ = false; });
    while (!self->dead_) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->FailAll(Error::Msg(std::string("grpc: HTTP/2 error: ") +
                                 nghttp2_strerror(static_cast<int>(n))));
        co_return;
      }
      if (n == 0) break;
      // `data` stays valid until the next mem_send, which waits for this write.
      Result<std::size_t> w =
          co_await self->io_->Write(net::buffer(data, static_cast<std::size_t>(n)));
      if (!w) {
        self->FailAll(w.error().Wrap("grpc connection"));
        co_return;
      }
    }
    // A session that wants neither to read nor to write is finished, for example after GOAWAY once
    // its last stream closes.
    if (!self->dead_ && nghttp2_session_want_read(self->session_) == 0 &&
        nghttp2_session_want_write(self->session_) == 0) {
      self->FailAll(Error::Msg("grpc: connection closed"));
    }
  }

  // Marks every tunnel closed as well, so Abort and Consume make no further nghttp2 calls for
  // them.
  void FailAll(const Error& e) {
    dead_ = true;
    for (auto& [id, t] : tunnels_) {
      t->Fail(e);
      t->closed = true;
      t->WakeAll();
    }
    tunnels_.clear();
    active_ = 0;
    // Closing the socket also ends ReadLoop's pending read.
    io_->Close();
  }

  void Resume(Tunnel& t) {
    if (t.deferred && !t.closed) {
      t.deferred = false;
      // After the resume, nghttp2 calls ReadRequestBody again on its next send pass, which Kick
      // triggers.
      nghttp2_session_resume_data(session_, t.id);
    }
    Kick();
  }

  void Consume(Tunnel& t) {
    if (t.unconsumed == 0 || dead_) return;
    // A stream nghttp2 already closed has only connection-level credit left to return.
    if (t.closed) {
      nghttp2_session_consume_connection(session_, t.unconsumed);
    } else {
      nghttp2_session_consume(session_, t.id, t.unconsumed);
    }
    t.unconsumed = 0;
    Kick();
  }

  net::awaitable<void> Park(net::steady_timer*& slot) {
    // The timer never expires by itself; the coroutine resumes only when a waker cancels it
    // through `slot`.
    net::steady_timer timer(strand_, net::steady_timer::time_point::max());
    slot = &timer;
    // The slot is cleared on resume, so that a waker never cancels a timer whose frame is gone.
    base::ScopeExit clear([&slot] { slot = nullptr; });
    auto [ec] = co_await timer.async_wait(kAwaitResult);
    (void)ec;
  }

  Tunnel* Find(std::int32_t id) {
    auto it = tunnels_.find(id);
    return it == tunnels_.end() ? nullptr : it->second.get();
  }

  // Fails one tunnel for something the server sent, and resets its stream.
  void Refuse(Tunnel& t, Error e) {
    t.Fail(std::move(e));
    if (!t.closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, t.id, NGHTTP2_CANCEL);
    t.WakeAll();
  }

  static ssize_t ReadRequestBody(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                 std::size_t length, std::uint32_t* flags,
                                 nghttp2_data_source* source, void*) {
    auto* t = static_cast<Tunnel*>(source->ptr);
    // Example: with length 16384 and 70000 bytes queued, 16384 are copied; the 53616 left are
    // under 64 KiB, so a parked writer is woken.
    const std::size_t n = std::min(length, t->queued());
    if (n > 0) {
      std::memcpy(buf, t->outbox.data() + t->outbox_offset, n);
      t->outbox_offset += n;
      if (t->queued() <= kMaxQueued && t->write_waiter != nullptr) t->write_waiter->cancel();
      return static_cast<ssize_t>(n);
    }
    // Only an empty outbox with send_eof ends the body; queued bytes always go out first.
    if (t->send_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    t->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    // PUSH_PROMISE headers are ignored; push is also disabled in the SETTINGS.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Tunnel* t = self->Find(frame->hd.stream_id);
    if (t == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Response-category headers can be a trailers-only reply, hence the grpc-status check here as
    // well as in trailers.
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      if (n == ":status") {
        t->headers_ok = v == "200";
        if (!t->headers_ok) self->Refuse(*t, StreamFailure("HTTP status " + std::string(v)));
      } else if (n == "content-type" && !v.starts_with("application/grpc")) {
        t->headers_ok = false;
        self->Refuse(*t, StreamFailure("content-type " + std::string(v)));
      } else if (n == "grpc-status" && v != "0") {
        // A trailers-only answer: the server refused the call outright.
        self->Refuse(*t, StreamFailure("grpc-status " + std::string(v)));
      }
    } else if (n == "grpc-status" && v != "0") {
      t->Fail(StreamFailure("grpc-status " + std::string(v)));
      t->WakeAll();
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      const std::uint32_t remote = nghttp2_session_get_remote_settings(
          self->session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
      // Only a non-ACK SETTINGS frame carries the server's values; the result is capped by our own
      // limit.
      self->limit_ = std::min<std::size_t>(remote, self->options_.max_streams_per_connection);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // No new streams here; the ones below the last stream id finish.
      self->dead_ = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    Tunnel* t = self->Find(frame->hd.stream_id);
    if (t == nullptr) return 0;
    // Catches a response HEADERS frame with no :status at all, which OnHeader never flagged.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE &&
        !t->headers_ok && !t->error) {
      self->Refuse(*t, StreamFailure("response without :status 200"));
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      t->recv_eof = true;
      if (t->read_waiter != nullptr) t->read_waiter->cancel();
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    Tunnel* t = self->Find(stream_id);
    if (t == nullptr || t->error) {
      // Nobody reads it: give the window back at once.
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    // The bytes are counted before decoding, so that Consume also returns the credit for frame
    // headers and partial messages.
    t->unconsumed += len;
    Result<void> fed =
        t->reader.Feed(std::string_view(reinterpret_cast<const char*>(data), len), t->inbox);
    // A framing error fails only this tunnel and resets its stream; the connection stays up.
    if (!fed) self->Refuse(*t, fed.error());
    if (t->read_waiter != nullptr) t->read_waiter->cancel();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                           void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->tunnels_.find(stream_id);
    if (it == self->tunnels_.end()) return 0;
    // The copy keeps the Tunnel alive through the rest of the callback after it leaves the map.
    std::shared_ptr<Tunnel> t = it->second;
    self->tunnels_.erase(it);
    if (self->active_ > 0) --self->active_;
    t->closed = true;
    // A reset after END_STREAM was received is not reported as an error, since the response
    // already finished.
    if (error_code != NGHTTP2_NO_ERROR && !t->recv_eof) {
      t->Fail(StreamFailure("stream reset by the server (HTTP/2 error " +
                            std::to_string(error_code) + ")"));
    }
    // Setting recv_eof lets a parked Read return: the leftover inbox, then the error, or else 0 or
    // the mid-message error.
    t->recv_eof = true;
    t->WakeAll();
    return 0;
  }

  std::unique_ptr<Stream> io_;
  Strand strand_;
  GrpcOptions options_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Tunnel>> tunnels_;  // open streams
  bool writing_ = false;
  std::atomic<bool> dead_{false};
  std::atomic<std::size_t> active_{0};
  // Used until the server's first SETTINGS frame arrives.
  std::atomic<std::size_t> limit_{100};
};

}  // namespace internal

namespace {

using internal::H2Connection;
using internal::Tunnel;

// Runs `op` on the connection's strand and returns its result on the caller's executor.
template <typename T>
net::awaitable<Result<T>> OnStrand(const std::shared_ptr<H2Connection>& c,
                                   net::awaitable<Result<T>> op) {
  // `e` is set only if the coroutine threw.
  auto [e, r] = co_await net::co_spawn(c->strand(), std::move(op), kAwaitResult);
  if (e) co_return Error::Msg("grpc: unexpected exception");
  co_return std::move(r);
}

class GrpcStream final : public Stream {
 public:
  // The stream holds both the connection and the tunnel, so neither goes away while it is in use.
  GrpcStream(std::shared_ptr<H2Connection> c, std::shared_ptr<Tunnel> t)
      : c_(std::move(c)), t_(std::move(t)) {}
  ~GrpcStream() override { Close(); }

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    // An empty buffer returns 0 without going to the strand; here 0 does not mean end of data.
    if (buf.size() == 0) co_return std::size_t{0};
    co_return co_await OnStrand(c_, c_->Read(t_, buf));
  }
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    if (buf.size() == 0) co_return std::size_t{0};
    co_return co_await OnStrand(c_, c_->Write(t_, buf));
  }
  net::awaitable<Result<void>> ShutdownWrite() override {
    co_return co_await OnStrand(c_, EndRequest(c_, t_));
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // The lambda's copies keep the connection and tunnel alive until Abort runs on the strand.
    net::post(c_->strand(), [c = c_, t = t_] { c->Abort(*t); });
  }

 private:
  static net::awaitable<Result<void>> EndRequest(std::shared_ptr<H2Connection> c,
                                                 std::shared_ptr<Tunnel> t) {
    co_return c->EndRequest(*t);
  }

  std::shared_ptr<H2Connection> c_;
  std::shared_ptr<Tunnel> t_;
  bool closed_ = false;
};

}  // namespace

GrpcPool::~GrpcPool() { Close(); }

net::awaitable<Result<std::unique_ptr<Stream>>> GrpcPool::Open(const GrpcConnectFunc& connect) {
  std::shared_ptr<H2Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error(ErrClosed).Wrap("grpc");
    // Connections that are dead or full and have no streams left are dropped; full but busy ones
    // stay, to be counted again later.
    std::erase_if(connections_, [](const auto& c) { return !c->Usable() && c->active() == 0; });
    for (const auto& c : connections_) {
      // Picks the usable connection with the fewest active streams; ties keep the earlier one.
      if (c->Usable() && (!conn || c->active() < conn->active())) conn = c;
    }
  }
  if (!conn) {
    // Dialling happens outside the lock, so other Opens and Close are not blocked.
    Result<std::unique_ptr<Stream>> io = co_await connect();
    if (!io) co_return io.error();
    auto& context = static_cast<net::io_context&>(
        net::query(co_await net::this_coro::executor, net::execution::context));
    conn = std::make_shared<H2Connection>(std::move(*io), net::make_strand(context), options_);
    if (Result<void> started = conn->Start(); !started) co_return started.error();
    std::lock_guard lock(mu_);
    // A Close during the dial means the new connection is shut down at once, not added to the
    // pool.
    if (closed_) {
      conn->Shutdown();
      co_return Error(ErrClosed).Wrap("grpc");
    }
    connections_.push_back(conn);
  }
  // OpenTunnel may still fail if the chosen connection died after it was picked.
  Result<std::shared_ptr<Tunnel>> t = co_await OnStrand(conn, conn->OpenTunnel());
  if (!t) co_return t.error();
  co_return std::unique_ptr<Stream>(std::make_unique<GrpcStream>(conn, std::move(*t)));
}

void GrpcPool::Close() {
  std::vector<std::shared_ptr<H2Connection>> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The connections are taken out under the lock, then shut down outside it.
    conns.swap(connections_);
  }
  for (const auto& c : conns) c->Shutdown();
}

std::size_t GrpcPool::connections() {
  std::lock_guard lock(mu_);
  // Counts connections that can take a stream or still carry active streams.
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(),
                    [](const auto& c) { return c->Usable() || c->active() > 0; }));
}

}  // namespace engine::transport
