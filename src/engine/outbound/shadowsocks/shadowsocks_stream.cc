/*
 * Implements the client side of a Shadowsocks stream over a lower Stream. Writing and reading
 * coordinate through header_sent_, header_sending_ and a single parked-timer slot, header_wait_.
 * The first Write sends the request header together with the start of its data. A read that comes
 * first gives a writer coalesce_wait to do that, and otherwise sends the header alone. ReadSide
 * takes a buffer only once the lower stream is readable, lets the Reader open units in place,
 * hands out their plaintext, and frees the buffer when everything is drained. Close closes the
 * lower stream and wakes any parked waiter.
 */
#include "engine/outbound/shadowsocks/shadowsocks_stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "base/scope_exit.h"
#include "platform/crypto/crypto.h"

namespace engine::outbound::shadowsocks {
namespace {

// Bytes taken from below per read, besides room for the largest unit.
constexpr std::size_t kReadAhead = 32 * 1024;
// Plaintext sealed per write to the stream below.
constexpr std::size_t kWriteBatch = 64 * 1024;
// 2022: initial payload carried in the variable header, and the padding added when the payload
// is shorter than kPadBelow (1 ... kPadBelow bytes).
constexpr std::size_t kMaxInitialPayload = 16 * 1024;
constexpr std::size_t kPadBelow = 900;

// Wall-clock seconds, passed to RequestHeader as the request's timestamp.
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Records the timer in `slot` so that Wake can cancel it. The ScopeExit clears the slot however
// the wait ends. Expiry and cancellation are treated alike: callers simply recheck the state.
net::awaitable<void> Park(net::steady_timer& timer, net::steady_timer*& slot) {
  slot = &timer;
  base::ScopeExit clear([&slot] { slot = nullptr; });
  auto [ec] = co_await timer.async_wait(kAwaitResult);
  (void)ec;
}

// Cancelling is how a parked coroutine is woken. With no one parked this does nothing, and the
// single slot means one waiter can be woken at a time.
void Wake(net::steady_timer* waiter) {
  if (waiter != nullptr) waiter->cancel();
}

}  // namespace

Result<std::unique_ptr<ShadowsocksStream>> ShadowsocksStream::Create(std::unique_ptr<Stream> next,
                                                                     StreamParams params) {
  // The salt is as long as the method's key. On any failure below, `next` is closed because no
  // stream will take ownership of it.
  Bytes salt(params.method->key_size);
  if (base::Result<void> r = platform::crypto::RandomBytes(salt); !r) {
    next->Close();
    return r.error().Wrap("shadowsocks: salt");
  }
  Result<Writer> writer = Writer::Create(*params.method, params.master_key, salt);
  if (!writer) {
    next->Close();
    return writer.error();
  }
  Reader::Options options;
  options.request_salt = salt;
  // The raw pointer stays valid because params, holding the shared_ptr, is moved into the stream
  // that owns this reader.
  options.salts = params.salts.get();
  Reader reader(*params.method, params.master_key, std::move(options));
  return std::unique_ptr<ShadowsocksStream>(new ShadowsocksStream(
      std::move(next), std::move(params), std::move(*writer), std::move(reader)));
}

ShadowsocksStream::~ShadowsocksStream() { Close(); }

net::awaitable<Result<std::size_t>> ShadowsocksStream::SendHeader(
    std::span<const std::uint8_t> first) {
  Bytes padding;
  if (params_.method->family == Family::k2022) {
    // Only the first 16 KiB rides in a 2022 header. Write sends the rest as chunks, using the
    // count this function returns.
    first = first.first(std::min(first.size(), kMaxInitialPayload));
    if (first.size() < kPadBelow) {
      std::uint8_t r[2];
      if (base::Result<void> ok = platform::crypto::RandomBytes(r); !ok) co_return ok.error();
      // Padding is 1 to kPadBelow bytes. For example, random bytes 0x01, 0x2C give 300, 300 % 900
      // = 300, so 301 bytes of padding.
      padding.resize(1 + (static_cast<std::size_t>(r[0] << 8 | r[1]) % kPadBelow));
    }
  }
  Bytes out;
  Result<void> made = writer_.RequestHeader(params_.dest, first, NowUnix(), padding, out);
  if (!made) co_return made.error();
  Result<std::size_t> w = co_await next_->Write(net::buffer(out));
  if (!w) co_return w.error();
  co_return first.size();
}

net::awaitable<Result<std::size_t>> ShadowsocksStream::SendChunks(
    std::span<const std::uint8_t> data) {
  const std::size_t total = data.size();
  Bytes out;
  while (!data.empty()) {
    // Each batch is sealed and written on its own. For example, 150 KiB goes out as 64, 64 and 22
    // KiB writes.
    const std::size_t n = std::min(kWriteBatch, data.size());
    out.clear();
    if (Result<void> r = writer_.Chunks(data.first(n), out); !r) co_return r.error();
    Result<std::size_t> w = co_await next_->Write(net::buffer(out));
    if (!w) co_return w.error();
    data = data.subspan(n);
  }
  co_return total;
}

net::awaitable<Result<void>> ShadowsocksStream::HeaderBeforeRead() {
  bool waited = false;
  while (!header_sent_) {
    if (closed_) co_return Error(ErrClosed).Wrap("shadowsocks read");
    // The first pass always parks for coalesce_wait so that a Write can carry the header. While
    // someone else is sending the header, the wait has no deadline and ends only through Wake.
    // After either wait the loop checks the state again.
    if (header_sending_ || !waited) {
      // A writer is sending the header, or gets its chance to carry it.
      net::steady_timer timer(co_await net::this_coro::executor,
                              header_sending_ ? net::steady_timer::duration::max()
                                              : params_.coalesce_wait);
      waited = true;
      co_await Park(timer, header_wait_);
      continue;
    }
    // Marked before the await, so a Write arriving meanwhile parks instead of sending a second
    // header.
    header_sending_ = true;
    Result<std::size_t> sent = co_await SendHeader({});
    header_sending_ = false;
    // Set even when sending failed, so no one tries the header again; only this reader sees the
    // error.
    header_sent_ = true;
    Wake(header_wait_);
    if (!sent) co_return sent.error();
  }
  co_return Result<void>{};
}

net::awaitable<Result<std::size_t>> ShadowsocksStream::Write(net::const_buffer buf) {
  std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  // Waits while a reader is sending the header alone. Close also ends this wait through Wake.
  while (header_sending_ && !closed_) {
    net::steady_timer timer(co_await net::this_coro::executor, net::steady_timer::duration::max());
    co_await Park(timer, header_wait_);
  }
  if (closed_) co_return Error(ErrClosed).Wrap("shadowsocks write");
  if (!header_sent_) {
    header_sending_ = true;
    // Wakes a reader parked in its coalesce wait. It then sees header_sending_ and parks without a
    // deadline until the second Wake below.
    Wake(header_wait_);
    Result<std::size_t> carried = co_await SendHeader(data);
    header_sending_ = false;
    header_sent_ = true;
    Wake(header_wait_);
    if (!carried) co_return carried.error();
    // What the header carried is not sent again as chunks.
    data = data.subspan(*carried);
  }
  Result<std::size_t> w = co_await SendChunks(data);
  if (!w) co_return w.error();
  co_return buf.size();
}

// Loops until it has plaintext to return, the end of the stream, or an error. Each pass first
// drains pending plaintext, then lets the Reader try to open a unit from the unread bytes. Only if
// that consumes nothing does it read more from below.
net::awaitable<Result<std::size_t>> ReadSide::ReadSome(Stream& next, net::mutable_buffer buf) {
  auto* out = static_cast<std::uint8_t*>(buf.data());
  for (;;) {
    if (ppos_ < pend_) {
      const std::size_t n = std::min(buf.size(), pend_ - ppos_);
      std::memcpy(out, rbuf_.get() + ppos_, n);
      ppos_ += n;
      // Once both plaintext and unread bytes are drained, the buffer is released so an idle
      // connection holds none.
      if (ppos_ == pend_ && rpos_ == rend_) {
        rbuf_.reset();
        rpos_ = rend_ = ppos_ = pend_ = 0;
      }
      co_return n;
    }
    Result<Reader::Step> step =
        reader_.Next(std::span<std::uint8_t>(rbuf_.get() + rpos_, rend_ - rpos_));
    if (!step) co_return step.error();
    if (step->consumed > 0) {
      rpos_ += step->consumed;
      if (!step->plain.empty()) {
        // The Reader opens in place, so the plaintext sits inside rbuf_ before the new rpos_. Its
        // position is found from the pointer offset.
        ppos_ = static_cast<std::size_t>(step->plain.data() - rbuf_.get());
        pend_ = ppos_ + step->plain.size();
      }
      continue;
    }
    // At the end of the stream, a clean 0 is returned only when every byte is consumed and the
    // peer's salt was seen. Leftover bytes mean the stream ended mid-chunk. No salt means the
    // client closed early (reader on the server side) or the server never answered.
    if (eof_) {
      if (rpos_ == rend_ && !reader_.salt().empty()) co_return std::size_t{0};
      if (!reader_.salt().empty()) {
        co_return Error(ErrUnexpectedEof, "shadowsocks: stream ended inside a chunk");
      }
      if (reader_.requests()) {
        co_return Error(ErrUnexpectedEof, "shadowsocks: client closed the connection before its salt");
      }
      co_return Error(ErrNoAnswer).Also(ErrUnexpectedEof);
    }
    if (!rbuf_) {
      // The buffer is taken once bytes are there: a read that waits holds none.
      if (Result<void> ready = co_await next.WaitReadable(); !ready) co_return ready.error();
      // Sized to hold the largest unit plus read-ahead, MaxUnit() + 32768 bytes, so a whole unit
      // always fits after compaction.
      rcap_ = reader_.MaxUnit() + kReadAhead;
      rbuf_ = std::make_unique<std::uint8_t[]>(rcap_);
      rpos_ = rend_ = ppos_ = pend_ = 0;
    }
    // Compacts when the unit the Reader needs would not fit after rpos_, or when the buffer is
    // full. Plaintext has always been fully returned by this point, so ppos_ and pend_ can be
    // reset.
    if (rcap_ - rpos_ < step->need || rend_ == rcap_) {
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = ppos_ = pend_ = 0;
    }
    Result<std::size_t> n =
        co_await next.ReadSome(net::buffer(rbuf_.get() + rend_, rcap_ - rend_));
    if (!n) co_return n.error();
    // A zero-byte read only marks the end. The next pass still lets the Reader open what is
    // buffered before the end is reported.
    if (*n == 0) eof_ = true;
    rend_ += *n;
  }
}

net::awaitable<Result<std::size_t>> ShadowsocksStream::ReadSome(net::mutable_buffer buf) {
  // The header must be out before reading; otherwise a target that speaks first would never get
  // its request.
  if (Result<void> h = co_await HeaderBeforeRead(); !h) co_return h.error();
  Result<std::size_t> n = co_await read_.ReadSome(*next_, buf);
  if (!n) {
    // The relay ends the connection on any read error without a word; a peer that is not the
    // node we expect deserves one.
    const Error& e = n.error();
    if (e.Is(ErrNoAnswer) || e.Is(ErrAuthFailed) || e.Is(ErrBadFrame) || e.Is(ErrClockSkew) ||
        e.Is(ErrReplayedSalt)) {
      params_.log.Error(e.message());
    }
    // Any read error closes the stream and the one below it, after protocol failures are logged.
    Close();
  }
  co_return n;
}

net::awaitable<Result<void>> ShadowsocksStream::WaitReadable() {
  if (Result<void> h = co_await HeaderBeforeRead(); !h) co_return h.error();
  // Buffered bytes or a seen end can be answered without waiting on the lower stream.
  if (read_.Ready()) co_return Result<void>{};
  co_return co_await next_->WaitReadable();
}

net::awaitable<Result<void>> ShadowsocksStream::ShutdownWrite() {
  // The server must still learn the target, even when the client never wrote.
  if (!header_sent_ && !header_sending_) {
    // An empty Write sends the header alone; for 2022 that means with padding, since zero bytes is
    // below kPadBelow.
    Result<std::size_t> w = co_await Write(net::const_buffer());
    if (!w) co_return w.error();
  }
  co_return co_await next_->ShutdownWrite();
}

void ShadowsocksStream::Close() {
  // Safe to call more than once; the destructor calls it too.
  if (closed_) return;
  closed_ = true;
  next_->Close();
  Wake(header_wait_);
}

}  // namespace engine::outbound::shadowsocks
