/*
 * Wraps a stream so that the VLESS request goes out once, either with the first Write or alone
 * after a reader has waited coalesce_wait_, and so that reads drop the response header before
 * payload. RequestState and two parked timers coordinate reader and writer: whichever moves the
 * state off kPending sends the request, and the other is woken by cancelling its timer. With
 * vision, VisionWriter and VisionReader decide when each direction leaves framing, possibly for
 * the raw socket through direct_.
 */
#include "engine/outbound/vless/vless_stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "base/scope_exit.h"

namespace engine::outbound {
namespace {

// Without vision, at most this much of the first Write rides with the header: a 40 KiB first write
// sends 16 KiB with it and the other 24 KiB through WriteBody.
constexpr std::size_t kCoalesceLimit = 16 * 1024;
// One vision write (the unit of the "whole records" test) is at most this much of the caller's
// buffer, so a large Write does not become one large framed copy.
constexpr std::size_t kVisionWriteSlice = 32 * 1024;
constexpr std::size_t kReadBufferSize = 32 * 1024;

std::span<const std::uint8_t> Bytes(net::const_buffer b) {
  return {static_cast<const std::uint8_t*>(b.data()), b.size()};
}

}  // namespace

Result<std::unique_ptr<VlessStream>> VlessStream::Create(std::unique_ptr<Stream> next,
                                                         tls13::Tls13Stream* tls13,
                                                         VlessStreamOptions options) {
  std::unique_ptr<DirectTransport> direct;
  if (options.flow == VlessFlow::kVision) {
    // Vision needs the TLS 1.3 stream below, because direct mode reaches the socket under its
    // records.
    if (tls13 == nullptr) return Error(ErrVisionNeedsTls13);
    direct = DirectTransportFor(*tls13);
  }
  return std::make_unique<VlessStream>(std::move(next), std::move(options), std::move(direct));
}

VlessStream::VlessStream(std::unique_ptr<Stream> next, VlessStreamOptions options,
                         std::unique_ptr<DirectTransport> direct)
    : next_(std::move(next)),
      direct_(std::move(direct)),
      flow_(options.flow),
      request_(std::move(options.request)),
      coalesce_wait_(options.coalesce_wait),
      on_refused_(std::move(options.on_refused)) {
  if (flow_ == VlessFlow::kVision) {
    // Writer and reader share filter_; the writer is told whether a direct transport exists, which
    // decides how it ends padding.
    VisionRandom random = options.random ? std::move(options.random) : DefaultVisionRandom();
    writer_.emplace(filter_, options.id, VisionSide::kClient, std::move(random),
                    direct_ != nullptr);
    reader_.emplace(filter_, options.id, VisionSide::kServer);
  }
}

net::awaitable<void> VlessStream::Park(net::steady_timer& timer, net::steady_timer*& slot) {
  slot = &timer;
  // The slot is cleared on every exit, so Wake never cancels a timer that has gone out of scope;
  // expiry and cancellation both simply resume.
  base::ScopeExit clear([&slot] { slot = nullptr; });
  auto [ec] = co_await timer.async_wait(kAwaitResult);
  (void)ec;
}

net::awaitable<Result<void>> VlessStream::RequestBeforeRead() {
  if (state_ != RequestState::kPending) co_return Result<void>{};
  // The reader waits up to coalesce_wait_ for a Write to carry the request; a Write that takes it
  // wakes this timer early.
  net::steady_timer timer(co_await net::this_coro::executor, coalesce_wait_);
  co_await Park(timer, reader_waiting_);
  if (closed_) co_return Error(ErrClosed).Wrap("vless read");
  if (state_ != RequestState::kPending) co_return Result<void>{};
  // kSending makes writers park in WaitWhileSending; the ScopeExit marks kSent and wakes them even
  // when the send fails, so none waits forever.
  state_ = RequestState::kSending;
  base::ScopeExit done([this] {
    state_ = RequestState::kSent;
    Wake(writer_waiting_);
  });
  // With vision the header never travels alone: an empty padded frame goes with it.
  std::string alone = std::move(request_);
  request_.clear();
  if (writer_) alone += writer_->EmptyFirstFrame();
  Result<std::size_t> w = co_await next_->Write(net::buffer(alone));
  if (!w) co_return w.error();
  co_return Result<void>{};
}

net::awaitable<Result<void>> VlessStream::WaitWhileSending() {
  for (int i = 0; state_ == RequestState::kSending && !closed_; ++i) {
    // A timer that never expires: only Wake, from the reader's send or from Close, ends the wait.
    net::steady_timer timer(co_await net::this_coro::executor,
                            net::steady_timer::time_point::max());
    co_await Park(timer, writer_waiting_);
  }
  if (closed_) co_return Error(ErrClosed).Wrap("vless write");
  co_return Result<void>{};
}

net::awaitable<Result<void>> VlessStream::WriteBody(net::const_buffer buf) {
  if (!writer_) {
    Result<std::size_t> w = co_await next_->Write(buf);
    if (!w) co_return w.error();
    co_return Result<void>{};
  }
  while (buf.size() > 0) {
    Result<std::size_t> w;
    // The mode is read again after each slice, so once framing moves the writer out of padding,
    // the rest of the buffer goes the new way.
    switch (writer_->mode()) {
      case VisionWriter::Mode::kDirect:
        w = co_await direct_->WriteRaw(buf);
        if (!w) co_return w.error().Wrap("vless direct write");
        co_return Result<void>{};
      case VisionWriter::Mode::kPlain:
        w = co_await next_->Write(buf);
        if (!w) co_return w.error();
        co_return Result<void>{};
      case VisionWriter::Mode::kPadding: {
        // Example: while the mode stays padding, a 70 KiB buffer goes out as frames of 32, 32 and
        // 6 KiB.
        const std::size_t n = std::min(buf.size(), kVisionWriteSlice);
        const std::string framed = writer_->Frame(Bytes(net::buffer(buf.data(), n)));
        w = co_await next_->Write(net::buffer(framed));
        if (!w) co_return w.error();
        buf += n;
        break;
      }
    }
  }
  co_return Result<void>{};
}

net::awaitable<Result<std::size_t>> VlessStream::Write(net::const_buffer buf) {
  Result<void> ready = co_await WaitWhileSending();
  if (!ready) co_return ready.error();
  if (state_ == RequestState::kSent) {
    Result<void> w = co_await WriteBody(buf);
    if (!w) co_return w.error();
    co_return buf.size();
  }
  // This Write carries the request; setting kSent before waking a parked reader makes its
  // RequestBeforeRead return without sending.
  state_ = RequestState::kSent;
  Wake(reader_waiting_);
  std::string first = std::move(request_);
  request_.clear();
  std::size_t head = 0;
  if (writer_) {
    // The header and the first frame share one TLS record: the server looks for the user id
    // right behind the header.
    head = std::min(buf.size(), kVisionMaxFrame - 21);
    // A zero-byte Write, such as the one ShutdownWrite makes, still adds the empty first frame, so
    // the header never goes alone.
    first += head > 0 ? writer_->Frame(Bytes(net::buffer(buf.data(), head)))
                      : writer_->EmptyFirstFrame();
  } else {
    head = std::min(buf.size(), kCoalesceLimit);
    first.append(static_cast<const char*>(buf.data()), head);
  }
  Result<std::size_t> w = co_await next_->Write(net::buffer(first));
  if (!w) co_return w.error();
  if (head < buf.size()) {
    Result<void> rest = co_await WriteBody(buf + head);
    if (!rest) co_return rest.error();
  }
  co_return buf.size();
}

net::awaitable<Result<void>> VlessStream::ShutdownWrite() {
  Result<void> ready = co_await WaitWhileSending();
  if (!ready) co_return ready.error();
  if (state_ == RequestState::kPending) {
    // The server must still get the request, even when the client never wrote.
    Result<std::size_t> w = co_await Write(net::const_buffer());
    if (!w) co_return w.error();
  }
  if (writer_ && writer_->mode() == VisionWriter::Mode::kDirect) {
    // close_notify would reach the peer as inner-TLS bytes.
    co_return co_await direct_->ShutdownWriteRaw();
  }
  co_return co_await next_->ShutdownWrite();
}

net::awaitable<Result<bool>> VlessStream::Fill() {
  // Allocated on the first Fill only, so a stream that never reads holds no 32 KiB buffer.
  if (read_buf_.empty()) read_buf_.resize(kReadBufferSize);
  // Each round consumes bytes from below; padding-only reads deliver nothing and loop.
  for (;;) {
    Result<std::size_t> n = co_await next_->ReadSome(net::buffer(read_buf_));
    // A failure, or an end of stream before the response header is complete, is how a server
    // refuses; an end after the header is an ordinary EOF.
    if (!n || (*n == 0 && !response_.done())) {
      Error e =
          n ? Error(ErrUnexpectedEof, std::string(ErrVlessNoResponse.text)).Also(ErrVlessNoResponse)
            : n.error();
      // Reported once, and not after a local Close, whose read failure is no refusal.
      if (!response_.done() && on_refused_ && !closed_) {
        on_refused_(e);
        on_refused_ = nullptr;
      }
      co_return e;
    }
    if (*n == 0) co_return false;
    std::span<const std::uint8_t> data(read_buf_.data(), *n);
    if (!response_.done()) {
      Result<std::size_t> used = response_.Feed(data);
      if (!used) co_return used.error();
      // The parser takes only header bytes; whatever follows in the same read is already payload.
      data = data.subspan(*used);
    }
    if (data.empty()) continue;
    pending_.clear();
    pending_offset_ = 0;
    if (!reader_) {
      pending_.assign(reinterpret_cast<const char*>(data.data()), data.size());
      co_return true;
    }
    Result<void> fed = reader_->Feed(data, pending_);
    if (!fed) co_return fed.error();
    // The switch to raw reads happens once, on the first read where the reader has gone direct;
    // without direct_ that is an error.
    if (reader_->state() == VisionReader::State::kDirect && !read_switched_) {
      if (!direct_) {
        co_return Error(ErrVisionNeedsTls13).Wrap("vless: the server went direct");
      }
      direct_->SwitchReadToRaw();
      read_switched_ = true;
    }
    // A read holding only padding leaves pending_ empty while still framed, so the loop reads
    // again.
    if (!pending_.empty() || reader_->state() != VisionReader::State::kFramed) co_return true;
  }
}

net::awaitable<Result<std::size_t>> VlessStream::ReadSome(net::mutable_buffer buf) {
  Result<void> sent = co_await RequestBeforeRead();
  if (!sent) co_return sent.error();
  if (pending_offset_ == pending_.size()) {
    // Once the header is gone and framing is over, reads go straight into the caller's buffer with
    // no copy.
    const bool passthrough =
        response_.done() && (!reader_ || reader_->state() != VisionReader::State::kFramed);
    if (passthrough) co_return co_await next_->ReadSome(buf);
    Result<bool> more = co_await Fill();
    if (!more) co_return more.error();
    if (!*more) co_return std::size_t{0};
    // Framing ended in this read with no payload left over, so the next bytes come from below.
    if (pending_offset_ == pending_.size()) co_return co_await next_->ReadSome(buf);
  }
  const std::size_t n = std::min(buf.size(), pending_.size() - pending_offset_);
  std::memcpy(buf.data(), pending_.data() + pending_offset_, n);
  pending_offset_ += n;
  co_return n;
}

net::awaitable<Result<void>> VlessStream::WaitReadable() {
  Result<void> sent = co_await RequestBeforeRead();
  if (!sent) co_return sent.error();
  if (pending_offset_ < pending_.size()) co_return Result<void>{};
  co_return co_await next_->WaitReadable();
}

void VlessStream::Close() {
  if (closed_) return;
  // closed_ is set before waking, so the parked reader and writer see it and fail with ErrClosed.
  closed_ = true;
  next_->Close();
  Wake(reader_waiting_);
  Wake(writer_waiting_);
}

}  // namespace engine::outbound
