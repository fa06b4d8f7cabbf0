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

#include "engine/transport/ws/frame_cursor.h"

namespace engine::transport {

namespace internal {

namespace beast = boost::beast;
using boost::system::error_code;

// Reads below are this large: Beast asks for a frame header's worth at a time, and each small
// read would otherwise be a read of the stream below.
inline constexpr std::size_t kReadBelowBytes = 32 * 1024;

// Beast's AsyncStream over one engine Stream. Each operation runs the Stream's coroutine with
// co_spawn on the connection's executor; the caller's cancellation slot reaches that coroutine,
// so a cancelled WebSocket operation cancels the read or write below. The Error that ended an
// operation is kept, so the WebSocket layer can report it with its kinds rather than as a bare
// error code.
// Reads of the stream below are large (kReadBelowBytes) and what Beast did not ask for yet is
// kept for its next reads; the buffer is taken only once the stream below is readable and given
// back when it empties, so an idle connection holds none.
// Beast is handed bytes up to the end of the upgrade response, and then up to the end of one
// frame at a time (FrameCursor): what Beast holds is never more than the frame it is reading, so
// the payload it holds is known (data_taken() less what it returned), and whether a read can
// go on without waiting for the peer can be told from the bytes kept here.
class StreamAdapter {
 public:
  using executor_type = net::any_io_executor;

  StreamAdapter(std::unique_ptr<Stream> next, executor_type ex)
      : next_(std::move(next)), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  Stream& stream() { return *next_; }
  // The error of the last failed operation below, if any.
  const std::optional<Error>& last_error() const { return last_error_; }
  // Bytes read from below that Beast has not taken yet.
  std::size_t buffered() const { return read_end_ - read_pos_; }
  // The capacity of the read buffer held now, for tests.
  std::size_t read_buffer_bytes() const { return read_buf_ ? kReadBelowBytes : 0; }
  // Payload bytes of data frames handed to Beast so far.
  std::uint64_t data_taken() const { return cursor_.data_taken(); }
  // True when the bytes kept here reach data that Beast would return without a read below.
  bool ReachesData() const {
    return !handshaking_ &&
           cursor_.ReachesData(std::span(read_buf_.get() + read_pos_, buffered()));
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
    // A frame's header and payload come as several buffers; they go down as one write, so that a
    // frame does not become two TLS records.
    net::const_buffer one;
    std::size_t count = 0;
    std::size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      one = b;
      total += b.size();
      ++count;
    }
    if (count > 1) {
      scratch_.resize(total);
      net::buffer_copy(net::buffer(scratch_), buffers);
      one = net::buffer(scratch_);
    }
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
  net::awaitable<Result<std::size_t>> ReadBelow(net::mutable_buffer to) {
    if (buffered() == 0) {
      Result<void> ready = co_await next_->WaitReadable();
      if (!ready) co_return ready.error();
      if (buffered() == 0) {
        // A read of a frame's payload as large as ours goes straight to the caller's buffer.
        if (!handshaking_ && to.size() >= kReadBelowBytes && cursor_.payload_left() > 0) {
          to = net::buffer(to.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                          to.size(), cursor_.payload_left())));
          Result<std::size_t> n = co_await next_->ReadSome(to);
          if (n) cursor_.Take(std::span(static_cast<const std::uint8_t*>(to.data()), *n));
          co_return n;
        }
        if (!read_buf_) read_buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBelowBytes);
        Result<std::size_t> n =
            co_await next_->ReadSome(net::buffer(read_buf_.get(), kReadBelowBytes));
        if (!n || *n == 0) {
          read_buf_.reset();
          co_return n;
        }
        read_pos_ = 0;
        read_end_ = *n;
      }
    }
    const std::span<const std::uint8_t> kept(read_buf_.get() + read_pos_,
                                             std::min(to.size(), buffered()));
    const std::size_t n = handshaking_ ? TakeResponseHead(kept) : cursor_.Take(kept);
    std::memcpy(to.data(), kept.data(), n);
    read_pos_ += n;
    if (read_pos_ == read_end_) {
      read_buf_.reset();
      read_pos_ = read_end_ = 0;
    }
    co_return n;
  }

  // Takes bytes of the upgrade response up to the blank line that ends its head; frames follow.
  std::size_t TakeResponseHead(std::span<const std::uint8_t> in) {
    static constexpr char kEnd[] = "\r\n\r\n";
    std::size_t n = 0;
    while (n < in.size() && handshaking_) {
      const char c = static_cast<char>(in[n++]);
      head_end_matched_ = c == kEnd[head_end_matched_] ? head_end_matched_ + 1 : c == '\r' ? 1 : 0;
      if (head_end_matched_ == 4) handshaking_ = false;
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
    if (!read) std::string().swap(scratch_);  // nothing held between writes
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
  std::string scratch_;  // a frame gathered for one write, while it is written
  std::unique_ptr<std::uint8_t[]> read_buf_;  // kReadBelowBytes, holding [read_pos_, read_end_)
  std::size_t read_pos_ = 0, read_end_ = 0;
  bool handshaking_ = true;  // the upgrade response's head has not ended yet
  std::size_t head_end_matched_ = 0;  // bytes of its final CRLF CRLF seen so far
  FrameCursor cursor_;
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
// Frames are masked through a buffer of this size; it bounds one write below.
constexpr std::size_t kWriteBufferBytes = 16 * 1024;

class WsStream final : public Stream {
 public:
  WsStream(std::unique_ptr<Stream> next, net::any_io_executor ex)
      : ws_(std::move(next), std::move(ex)) {
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    // Reads stream each message into the caller's buffer, so no message size needs a bound.
    ws_.read_message_max(0);
  }
  ~WsStream() override { Close(); }

  net::awaitable<Result<void>> Handshake(const WsOptions& options) {
    std::vector<std::pair<std::string, std::string>> headers = options.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, kUserAgent);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, options.host, WsRequestTarget(options.path),
                                             kAwaitResult);
    if (!ec) co_return Result<void>{};
    if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
      co_return Error(ErrWsUpgradeRefused)
          .Wrap("HTTP " + std::to_string(response.result_int()) + " " +
                std::string(response.reason()));
    }
    co_return Failure(ec, "ws handshake");
  }

  // Fills `buf` from as many frames as have arrived: after the first bytes it reads on only
  // while Beast holds payload or the bytes kept below reach more, so it never waits with data in
  // hand. An end or error met on the way is returned by the next call, and by every call after.
  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    if (buf.size() == 0) co_return std::size_t{0};
    std::size_t total = 0;
    if (peeked_) {
      *static_cast<std::uint8_t*>(buf.data()) = peek_;
      peeked_ = false;
      total = 1;
    }
    for (;;) {
      if (total > 0 && (total == buf.size() || deferred_ || !DataInHand())) co_return total;
      if (deferred_) co_return *deferred_;
      FrameRead r = co_await ReadFrame(buf + total);
      total += r.n;
      if (r.end) {
        deferred_ = std::move(r.end);
      } else if (r.n == 0 && total > 0) {
        co_return total;  // an empty message, or the end of one, after data
      }
    }
  }

  // Waits without a buffer: Beast reads one byte, kept for the next ReadSome, and answers
  // control frames on the way; the adapter waits on the stream below without one.
  net::awaitable<Result<void>> WaitReadable() override {
    while (!peeked_ && !deferred_ && !DataInHand()) {
      if (closed_) co_return Error(ErrClosed).Wrap("ws read");
      FrameRead r = co_await ReadFrame(net::buffer(&peek_, 1));
      peeked_ = r.n == 1;
      if (r.end) deferred_ = std::move(r.end);
    }
    co_return Result<void>{};
  }

  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    if (buf.size() == 0) co_return std::size_t{0};
    auto [ec, n] = co_await ws_.async_write(buf, kAwaitResult);
    if (ec) co_return Failure(ec, "ws write");
    co_return n;
  }

  net::awaitable<Result<void>> ShutdownWrite() override {
    // No half-close in WebSocket: see the header.
    co_return Result<void>{};
  }

  std::size_t read_buffer_bytes() const { return ws_.next_layer().read_buffer_bytes(); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    ws_.next_layer().stream().Close();
  }

 private:
  Error Failure(const error_code& ec, std::string_view context) const {
    if (closed_) return Error(ErrClosed).Wrap(context);
    if (const std::optional<Error>& below = ws_.next_layer().last_error(); below) {
      return below->Wrap(context);
    }
    return Error::Msg(std::string(context) + ": " + ec.message());
  }

  // One read of Beast's: the data bytes it returned (0 for an empty message), and the end of the
  // stream (0) or the failure it met.
  struct FrameRead {
    std::size_t n = 0;
    std::optional<Result<std::size_t>> end;
  };
  net::awaitable<FrameRead> ReadFrame(net::mutable_buffer buf) {
    auto [ec, n] = co_await ws_.async_read_some(buf, kAwaitResult);
    returned_ += n;
    if (!ec) co_return FrameRead{n, std::nullopt};
    co_return FrameRead{n, ec == websocket::error::closed ? Result<std::size_t>(std::size_t{0})
                                                          : Result<std::size_t>(Failure(ec, "ws read"))};
  }

  // True when a read of Beast's returns without waiting for the peer: Beast holds payload it has
  // not returned, or the bytes kept below reach some.
  bool DataInHand() const {
    return returned_ < ws_.next_layer().data_taken() || ws_.next_layer().ReachesData();
  }

  websocket::stream<internal::StreamAdapter> ws_;
  std::uint64_t returned_ = 0;  // data bytes Beast has returned
  std::uint8_t peek_ = 0;       // the byte WaitReadable read, when peeked_
  bool peeked_ = false;
  std::optional<Result<std::size_t>> deferred_;  // the end or error met after returned bytes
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
