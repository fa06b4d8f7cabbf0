#include "engine/transport/ws/ws_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <exception>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "engine/transport/ws/frame.h"
#include <openssl/rand.h>

namespace engine::transport {

namespace internal {

namespace beast = boost::beast;
using boost::system::error_code;

// Reads below during the upgrade are this large: Beast asks for little at a time, and each small
// read would otherwise be a read of the stream below.
inline constexpr std::size_t kHandshakeReadBytes = 4 * 1024;

// Beast's AsyncStream over one engine Stream, for the upgrade only: each operation runs the
// Stream's coroutine with co_spawn on the connection's executor; the caller's cancellation slot
// reaches that coroutine, so a cancelled operation cancels the read or write below. The Error that
// ended an operation is kept, so the layer above can report it with its kinds rather than as a
// bare error code. Beast is handed bytes only up to the end of the upgrade response's head in one
// read; what follows (the first frames, when they came with it) stays here for Release.
class StreamAdapter {
 public:
  using executor_type = net::any_io_executor;

  StreamAdapter(std::unique_ptr<Stream> next, executor_type ex)
      : next_(std::move(next)), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  Stream& stream() { return *next_; }
  // The error of the last failed operation below, if any.
  const std::optional<Error>& last_error() const { return last_error_; }

  // After the upgrade: the stream below, and the bytes read from it that follow the response.
  std::unique_ptr<Stream> Release(std::vector<std::uint8_t>& rest) {
    if (read_buf_) rest.assign(read_buf_.get() + read_pos_, read_buf_.get() + read_end_);
    read_buf_.reset();
    return std::move(next_);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      if (net::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this, first](auto handler) {
          if (first.size() == 0) {
            return Complete(std::move(handler), Result<std::size_t>(std::size_t{0}), false);
          }
          Spawn(ReadBelow(first), std::move(handler), true);
        },
        token);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // The request comes as several buffers; it goes down as one write.
    scratch_.resize(net::buffer_size(buffers));
    net::buffer_copy(net::buffer(scratch_), buffers);
    const net::const_buffer one = net::buffer(scratch_);
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this, one](auto handler) {
          if (one.size() == 0) {
            return Complete(std::move(handler), Result<std::size_t>(std::size_t{0}), false);
          }
          Spawn(next_->Write(one), std::move(handler), false);
        },
        token);
  }

 private:
  std::size_t buffered() const { return read_end_ - read_pos_; }

  net::awaitable<Result<std::size_t>> ReadBelow(net::mutable_buffer to) {
    if (buffered() == 0) {
      if (!read_buf_) read_buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kHandshakeReadBytes);
      Result<std::size_t> n =
          co_await next_->ReadSome(net::buffer(read_buf_.get(), kHandshakeReadBytes));
      if (!n || *n == 0) co_return n;
      read_pos_ = 0;
      read_end_ = *n;
    }
    const std::span<const std::uint8_t> kept(read_buf_.get() + read_pos_,
                                             std::min(to.size(), buffered()));
    // After the head only a refusal's body is read: the bytes after a 101 stay for Release.
    const std::size_t n = head_end_matched_ == 4 ? kept.size() : TakeResponseHead(kept);
    std::memcpy(to.data(), kept.data(), n);
    read_pos_ += n;
    co_return n;
  }

  // Takes bytes of the upgrade response up to the blank line that ends its head.
  std::size_t TakeResponseHead(std::span<const std::uint8_t> in) {
    static constexpr char kEnd[] = "\r\n\r\n";
    std::size_t n = 0;
    while (n < in.size() && head_end_matched_ < 4) {
      const char c = static_cast<char>(in[n++]);
      head_end_matched_ = c == kEnd[head_end_matched_] ? head_end_matched_ + 1 : c == '\r' ? 1 : 0;
    }
    return n;
  }

  // Carries the caller's handler through co_spawn, keeping its executor and cancellation slot.
  template <typename Handler>
  struct Completion {
    Handler handler;
    StreamAdapter* self;
    bool read;

    using executor_type = net::associated_executor_t<Handler, net::any_io_executor>;
    executor_type get_executor() const noexcept {
      return net::get_associated_executor(handler, self->ex_);
    }
    using cancellation_slot_type = net::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return net::get_associated_cancellation_slot(handler);
    }

    void operator()(std::exception_ptr e, Result<std::size_t> r) {
      if (e) r = Error::Msg("ws: unexpected exception below the WebSocket layer");
      self->Complete(std::move(handler), std::move(r), read);
    }
  };

  template <typename Handler>
  void Spawn(net::awaitable<Result<std::size_t>> op, Handler handler, bool read) {
    net::co_spawn(ex_, std::move(op), Completion<Handler>{std::move(handler), this, read});
  }

  template <typename Handler>
  void Complete(Handler handler, Result<std::size_t> r, bool read) {
    if (!read) std::string().swap(scratch_);
    if (!r) {
      last_error_ = r.error();
      return std::move(handler)(r.error().Is(ErrTimeout) ? error_code(net::error::timed_out)
                                                         : error_code(net::error::connection_reset),
                                std::size_t{0});
    }
    if (read && *r == 0) return std::move(handler)(error_code(net::error::eof), std::size_t{0});
    std::move(handler)(error_code(), *r);
  }

  std::unique_ptr<Stream> next_;
  executor_type ex_;
  std::optional<Error> last_error_;
  std::string scratch_;  // the request gathered for one write, while it is written
  std::unique_ptr<std::uint8_t[]> read_buf_;  // kHandshakeReadBytes, holding [read_pos_, read_end_)
  std::size_t read_pos_ = 0, read_end_ = 0;
  std::size_t head_end_matched_ = 0;  // bytes of the head's final CRLF CRLF seen so far
};

// Beast closes the next layer when an operation times out or fails for good.
void beast_close_socket(StreamAdapter& s) { s.stream().Close(); }

// Beast tears the next layer down after a close handshake; the engine's stream just closes.
void teardown(beast::role_type, StreamAdapter& s, error_code& ec) {
  s.stream().Close();
  ec = {};
}

template <typename TeardownHandler>
void async_teardown(beast::role_type, StreamAdapter& s, TeardownHandler&& handler) {
  s.stream().Close();
  net::post(s.get_executor(),
            [h = std::forward<TeardownHandler>(handler)]() mutable { std::move(h)(error_code()); });
}

}  // namespace internal

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;

// A browser's agent string: the upgrade request should not name a library.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
// Reads below are this large; a frame's payload at least this large is read straight into the
// caller's buffer.
constexpr std::size_t kReadBelowBytes = 32 * 1024;

using internal::FrameReader;
using StepKind = FrameReader::Step::Kind;

// Beast runs the upgrade (the request, the Sec-WebSocket-Accept check); the frames after it are
// read and written here, straight on the stream below: one read below serves as many frames as
// it holds, and one write below carries one whole frame.
// Reads keep what came from below in a buffer taken only once the stream below is readable and
// given back when it empties, so an idle connection holds none.
class WsStream final : public Stream {
 public:
  WsStream(std::unique_ptr<Stream> next, net::any_io_executor ex)
      : upgrade_(std::in_place, std::move(next), ex), write_turn_(ex) {
    write_turn_.expires_at(net::steady_timer::time_point::max());
  }
  ~WsStream() override { Close(); }

  net::awaitable<Result<void>> Handshake(const WsOptions& options) {
    std::vector<std::pair<std::string, std::string>> headers = options.headers;
    upgrade_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, kUserAgent);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type response;
    auto [ec] = co_await upgrade_->async_handshake(response, options.host,
                                                   WsRequestTarget(options.path), kAwaitResult);
    if (ec) {
      if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
        co_return Error(ErrWsUpgradeRefused)
            .Wrap("HTTP " + std::to_string(response.result_int()) + " " +
                  std::string(response.reason()));
      }
      if (closed_) co_return Error(ErrClosed).Wrap("ws handshake");
      if (const std::optional<Error>& below = upgrade_->next_layer().last_error(); below) {
        co_return below->Wrap("ws handshake");
      }
      co_return Error::Msg("ws handshake: " + ec.message());
    }
    // Frames that came with the response are the first bytes read.
    std::vector<std::uint8_t> rest;
    next_ = upgrade_->next_layer().Release(rest);
    upgrade_.reset();
    if (!rest.empty()) {
      buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::max(kReadBelowBytes, rest.size()));
      buf_size_ = std::max(kReadBelowBytes, rest.size());
      std::memcpy(buf_.get(), rest.data(), rest.size());
      end_ = rest.size();
    }
    co_return Result<void>{};
  }

  // Fills `buf` from as many frames as have arrived, and waits for the peer only while it holds
  // nothing. An end or error met after some bytes is returned by the next call, and by every
  // call after.
  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    if (buf.size() == 0) co_return std::size_t{0};
    auto* out = static_cast<std::uint8_t*>(buf.data());
    std::size_t total = 0;
    for (;;) {
      if (Result<void> walked = co_await Walk(out, buf.size(), total); !walked) {
        end_of_reads_ = walked.error();
      }
      if (total > 0) co_return total;
      if (end_of_reads_) co_return *end_of_reads_;
      // Nothing in hand: a large read inside a payload goes straight to the caller's buffer.
      if (pos_ == end_ && reader_.payload_left() >= kReadBelowBytes &&
          buf.size() >= kReadBelowBytes) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(reader_.payload_left(), buf.size()));
        Result<std::size_t> n = co_await next_->ReadSome(net::buffer(out, want));
        if (n && *n > 0) {
          reader_.TakeData(*n);
          co_return *n;
        }
        end_of_reads_ = EndBelow(n);
        continue;
      }
      co_await Fill();
    }
  }

  // Waits until a read would return without waiting for the peer, answering control frames on
  // the way; holds no buffer while the stream below is silent.
  net::awaitable<Result<void>> WaitReadable() override {
    for (;;) {
      if (closed_) co_return Error(ErrClosed).Wrap("ws read");
      std::size_t none = 0;  // no data is taken without a buffer
      if (Result<void> walked = co_await Walk(nullptr, 0, none); !walked) {
        end_of_reads_ = walked.error();
      }
      if (end_of_reads_ || (pos_ < end_ && reader_.payload_left() > 0)) co_return Result<void>{};
      if (pos_ == end_ && reader_.payload_left() > 0) {
        // Inside a payload with nothing kept: the stream below says when its bytes come.
        Result<void> ready = co_await next_->WaitReadable();
        if (!ready) end_of_reads_ = ready.error().Wrap("ws read");
        co_return Result<void>{};
      }
      co_await Fill();
    }
  }

  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    if (buf.size() == 0) co_return std::size_t{0};
    co_await TakeWriteTurn();
    Result<void> sent = co_await SendFrame(
        internal::kOpBinary, {static_cast<const std::uint8_t*>(buf.data()), buf.size()});
    GiveWriteTurn();
    if (!sent) co_return sent.error().Wrap("ws write");
    co_return buf.size();
  }

  net::awaitable<Result<void>> ShutdownWrite() override {
    // No half-close in WebSocket: see the header.
    co_return Result<void>{};
  }

  std::size_t read_buffer_bytes() const { return buf_ ? buf_size_ : 0; }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    write_turn_.cancel();
    if (upgrade_) {
      upgrade_->next_layer().stream().Close();
    } else if (next_) {
      next_->Close();
    }
  }

 private:
  // Takes the frames kept in the buffer: data into `out` (up to `size`, counted in `total`),
  // control frames answered, until the buffer ends or `out` is full. A close frame ends reads.
  // With no `out` (size 0), stops at the first data byte.
  net::awaitable<Result<void>> Walk(std::uint8_t* out, std::size_t size, std::size_t& total) {
    while (pos_ < end_ && !end_of_reads_) {
      const std::size_t room = size - total;
      if (reader_.payload_left() > 0 && room == 0) break;
      Result<FrameReader::Step> step = reader_.Next({buf_.get() + pos_, end_ - pos_}, room);
      if (!step) co_return Error::Msg("ws read: " + step.error().message());
      switch (step->kind) {
        case StepKind::kNeedMore:
          GiveBackOrKeep();
          co_return Result<void>{};
        case StepKind::kData:
          std::memcpy(out + total, step->payload.data(), step->payload.size());
          total += step->payload.size();
          pos_ += step->consumed;
          break;
        case StepKind::kHeader:
          pos_ += step->consumed;
          break;
        case StepKind::kPing: {
          // Copied out first: answering may wait, and the buffer may move meanwhile.
          const std::string payload(step->payload.begin(), step->payload.end());
          pos_ += step->consumed;
          if (Result<void> r = co_await SendControl(internal::kOpPong, payload); !r) co_return r;
          break;
        }
        case StepKind::kClose: {
          // Answered with the status code it carried; then the stream ends.
          const std::span<const std::uint8_t> code =
              step->payload.first(std::min<std::size_t>(2, step->payload.size()));
          const std::string status(code.begin(), code.end());
          pos_ += step->consumed;
          (void)co_await SendControl(internal::kOpClose, status);
          end_of_reads_ = std::size_t{0};
          break;
        }
      }
    }
    GiveBackOrKeep();
    co_return Result<void>{};
  }

  // Reads more from below after what is kept (a partial header or control frame). An end or an
  // error below ends reads.
  net::awaitable<void> Fill() {
    if (!buf_) {
      // The buffer is taken only once bytes are there to read.
      if (Result<void> ready = co_await next_->WaitReadable(); !ready) {
        end_of_reads_ = ready.error().Wrap("ws read");
        co_return;
      }
      if (!buf_) {
        buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBelowBytes);
        buf_size_ = kReadBelowBytes;
      }
    }
    Result<std::size_t> n =
        co_await next_->ReadSome(net::buffer(buf_.get() + end_, buf_size_ - end_));
    if (!n || *n == 0) {
      end_of_reads_ = EndBelow(n);
      GiveBackOrKeep();
      co_return;
    }
    end_ += *n;
  }

  // What a read below that returned `n` (an end or an error) means for reads: the end between
  // frames is the end of the stream; inside a frame, or any error, a failure.
  Result<std::size_t> EndBelow(const Result<std::size_t>& n) const {
    if (!n) return n.error().Wrap("ws read");
    if (pos_ == end_ && reader_.AtBoundary()) return std::size_t{0};
    return Error::Msg("ws read: end of stream inside a frame");
  }

  // Releases the buffer when it is empty; otherwise moves what is left to its front.
  void GiveBackOrKeep() {
    if (pos_ == end_) {
      buf_.reset();
      pos_ = end_ = 0;
    } else if (pos_ > 0 && buf_size_ - end_ < internal::kMaxControlFrame) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
  }

  // A reader's pong or close answer and a writer's frame take turns on the stream below.
  net::awaitable<void> TakeWriteTurn() {
    while (writing_ && !closed_) {
      write_turn_.expires_at(net::steady_timer::time_point::max());
      (void)co_await write_turn_.async_wait(kAwaitResult);
    }
    writing_ = true;
  }
  void GiveWriteTurn() {
    writing_ = false;
    write_turn_.cancel();
  }

  net::awaitable<Result<void>> SendControl(std::uint8_t opcode, const std::string& payload) {
    co_await TakeWriteTurn();
    Result<void> sent = co_await SendFrame(
        opcode, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    GiveWriteTurn();
    if (!sent) co_return sent.error().Wrap("ws write");
    co_return Result<void>{};
  }

  // One final frame, masked with a fresh key, in one write below.
  net::awaitable<Result<void>> SendFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    if (closed_) co_return Error(ErrClosed);
    std::uint8_t key[4];
    if (RAND_bytes(key, sizeof key) != 1) co_return Error::Msg("no random masking key");
    auto frame = std::make_unique_for_overwrite<std::uint8_t[]>(internal::kMaxFrameHeader +
                                                                payload.size());
    const std::size_t header = internal::WriteClientHeader(frame.get(), opcode, payload.size(), key);
    std::memcpy(frame.get() + header, payload.data(), payload.size());
    internal::Mask({frame.get() + header, payload.size()}, key);
    Result<std::size_t> n = co_await next_->Write(net::buffer(frame.get(), header + payload.size()));
    if (!n) co_return n.error();
    co_return Result<void>{};
  }

  // The upgrade, until it is done; then the stream below is next_.
  std::optional<websocket::stream<internal::StreamAdapter>> upgrade_;
  std::unique_ptr<Stream> next_;
  FrameReader reader_;
  std::unique_ptr<std::uint8_t[]> buf_;  // buf_size_ bytes, holding [pos_, end_)
  std::size_t buf_size_ = 0, pos_ = 0, end_ = 0;
  std::optional<Result<std::size_t>> end_of_reads_;  // the end or error that ends reads
  net::steady_timer write_turn_;  // wakes a frame waiting for the writer's turn
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

std::size_t WsReadBufferBytes(const Stream& stream) {
  const auto* ws = dynamic_cast<const WsStream*>(&stream);
  return ws == nullptr ? 0 : ws->read_buffer_bytes();
}

std::string WsRequestTarget(const std::string& path) {
  if (path.empty()) return "/";
  if (path.front() != '/') return "/" + path;
  return path;
}

net::awaitable<Result<std::unique_ptr<Stream>>> WsUpgrade(std::unique_ptr<Stream> next,
                                                          const WsOptions& options) {
  const net::any_io_executor ex = co_await net::this_coro::executor;
  auto ws = std::make_unique<WsStream>(std::move(next), ex);
  // The deadline closes the stream below rather than cancelling: the handshake then fails with
  // the closed stream's error, which is reported as the timeout.
  struct Deadline {
    bool done = false;
    bool fired = false;
  };
  auto deadline = std::make_shared<Deadline>();
  net::steady_timer timer(ex, options.handshake_timeout);
  timer.async_wait([deadline, s = ws.get()](error_code ec) {
    if (ec || deadline->done) return;
    deadline->fired = true;
    s->Close();
  });
  Result<void> shaken = co_await ws->Handshake(options);
  deadline->done = true;
  timer.cancel();
  if (deadline->fired) co_return Error(ErrTimeout).Wrap("ws handshake");
  if (!shaken) {
    ws->Close();
    co_return shaken.error();
  }
  co_return std::unique_ptr<Stream>(std::move(ws));
}

}  // namespace engine::transport
