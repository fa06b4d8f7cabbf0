/*
 * Implements the data-phase stream and the record reader it shares with the handshake. ReadRecord
 * grows a byte vector until WholeRecord reports a complete record at the read position, compacting
 * consumed bytes first. ShadowTlsStream then opens each record through DataPhase, which sets
 * payload_pos_..payload_end_ for ReadSome to copy from; a dropped record gets an empty range.
 * WaitReadable opens records the same way without a caller buffer and stores any end or failure in
 * end_, which the next ReadSome returns. ReleaseIfRead and EndWith swap the vector out so an idle
 * stream holds no allocation, and they reset every offset with it because the offsets index into
 * in_.
 */
#include "engine/outbound/shadowtls/shadowtls_stream.h"

#include <algorithm>
#include <cstring>

namespace engine::outbound::shadowtls {
namespace {

// The vector grows by this much for each read and is cut back to what arrived, so a record larger
// than this takes several turns of the loop.
constexpr std::size_t kReadSize = 32 * 1024;

}  // namespace

// The caller advances pos past the returned record after using it; this function changes pos only
// when it compacts. Bytes read beyond the record stay in `in` for the next call.
net::awaitable<Result<std::size_t>> ReadRecord(Stream& next, ReadBuffer& in, std::size_t& pos) {
  for (;;) {
    Result<std::optional<std::size_t>> whole =
        WholeRecord(std::span<const std::uint8_t>(in).subspan(pos));
    if (!whole) co_return whole.error();
    // A complete record already buffered is returned before any read, so back-to-back records cost
    // no extra read.
    if (*whole) co_return **whole;
    // Erasing consumed bytes before growing keeps the buffer to one partial record plus one read.
    // pos must go back to 0 with it, since it indexes `in`.
    if (pos > 0) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
    }
    const std::size_t have = in.size();
    in.resize(have + kReadSize);
    Result<std::size_t> n = co_await next.ReadSome(net::buffer(in.data() + have, kReadSize));
    // The vector is trimmed before the error check, so on both paths it holds only bytes that
    // actually arrived.
    in.resize(have + (n ? *n : 0));
    if (!n) co_return n.error();
    if (*n == 0) {
      // Consumed bytes were erased above, so any byte left here belongs to a record that was cut
      // off.
      if (in.empty()) co_return std::size_t{0};
      co_return Error(ErrUnexpectedEof, "shadowtls: connection ended inside a record");
    }
  }
}

// Returns early while opened payload or unopened bytes remain. Swapping with a fresh vector frees
// the capacity, which clear() would keep.
void ShadowTlsStream::ReleaseIfRead() {
  if (payload_pos_ < payload_end_ || in_pos_ < in_.size()) return;
  ReadBuffer().swap(in_);
  in_pos_ = payload_pos_ = payload_end_ = 0;
}

// After this, ReadSome and WaitReadable report the stored result, and no buffered byte is served.
void ShadowTlsStream::EndWith(Result<std::size_t> end) {
  end_ = std::move(end);
  ReadBuffer().swap(in_);
  in_pos_ = payload_pos_ = payload_end_ = 0;
}

// Needs a whole record of `size` bytes at in_pos_. Example: a data record of 1000 bytes at in_pos_
// 0 gives payload_pos_ = kHeaderSize + kTagSize and payload_end_ = 1000. A dropped record sets
// both to the same value, so nothing is readable. Either way in_pos_ becomes 1000.
net::awaitable<Result<void>> ShadowTlsStream::OpenRecord(std::size_t size) {
  const std::span<const std::uint8_t> record(in_.data() + in_pos_, size);
  Result<DataPhase::Verdict> verdict = phase_.Open(record);
  if (!verdict) {
    // The alert write's result is discarded: the caller gets the check's error, and the connection
    // is closed in both cases.
    const Bytes alert = AlertLike();
    (void)co_await next_->Write(net::buffer(alert));
    Close();
    co_return verdict.error();
  }
  payload_pos_ = in_pos_ + kHeaderSize + kTagSize;
  payload_end_ = *verdict == DataPhase::Verdict::kData ? in_pos_ + size : payload_pos_;
  in_pos_ += size;
  co_return Result<void>{};
}

// Buffered payload comes before a stored end, so data that WaitReadable opened before an end is
// still delivered.
net::awaitable<Result<std::size_t>> ShadowTlsStream::ReadSome(net::mutable_buffer buf) {
  for (;;) {
    if (payload_pos_ < payload_end_) {
      const std::size_t n = std::min(buf.size(), payload_end_ - payload_pos_);
      std::memcpy(buf.data(), in_.data() + payload_pos_, n);
      payload_pos_ += n;
      ReleaseIfRead();  // nothing held while idle
      co_return n;
    }
    if (end_) co_return *end_;
    // Without this wait, ReadRecord would grow in_ by kReadSize before blocking.
    if (in_pos_ == in_.size()) {
      // Wait without a buffer: an idle connection holds none.
      ReleaseIfRead();
      Result<void> ready = co_await next_->WaitReadable();
      if (!ready) co_return ready.error();
    }
    Result<std::size_t> size = co_await ReadRecord(*next_, in_, in_pos_);
    if (!size) co_return size.error();
    // 0 is a clean end between records and is passed up as end of stream.
    if (*size == 0) co_return std::size_t{0};
    // After a dropped record the payload range is empty, so the loop reads the next record instead
    // of returning 0.
    if (Result<void> opened = co_await OpenRecord(*size); !opened) co_return opened.error();
  }
}

// The caller's full size is reported only after every chunk has gone down. On a failure the error
// is returned, even if earlier chunks were already written.
net::awaitable<Result<std::size_t>> ShadowTlsStream::Write(net::const_buffer buf) {
  std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  Bytes out;
  // Four frames per write below keep the copy small whatever the caller's buffer.
  while (!data.empty()) {
    // Example: a buffer of 10 * kMaxFramePayload goes down as three writes, carrying 4, 4 and 2
    // frames' worth of payload.
    const std::size_t n = std::min(data.size(), 4 * kMaxFramePayload);
    out.clear();
    phase_.Seal(data.first(n), out);
    Result<std::size_t> w = co_await next_->Write(net::buffer(out));
    if (!w) co_return w.error();
    data = data.subspan(n);
  }
  co_return buf.size();
}

// Completes only for readable payload or a stored end. Buffered records are opened here, so a
// record without data is consumed and never wakes the caller.
net::awaitable<Result<void>> ShadowTlsStream::WaitReadable() {
  for (;;) {
    if (payload_pos_ < payload_end_ || end_) co_return Result<void>{};
    // This is checked on every turn, so a stream closed while the loop runs stops here instead of
    // waiting below again.
    if (closed_) co_return Error(ErrClosed).Wrap("shadowtls read");
    if (in_pos_ < in_.size()) {
      Result<std::optional<std::size_t>> whole =
          WholeRecord(std::span<const std::uint8_t>(in_).subspan(in_pos_));
      if (!whole) co_return Result<void>{};  // ReadSome reports it
      if (*whole) {
        // Opened here: a record without data is dropped without the caller's buffers.
        if (Result<void> opened = co_await OpenRecord(**whole); !opened) {
          // A failed open has already closed the connection. Storing its error lets the next
          // ReadSome return it.
          EndWith(opened.error());
        }
        ReleaseIfRead();
        continue;
      }
      // Part of a record: only it is kept while the rest is on its way.
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
      // Erase alone would keep the 32 KiB capacity; this shrinks it to the partial record.
      in_.shrink_to_fit();
      in_pos_ = payload_pos_ = payload_end_ = 0;
    }
    ReleaseIfRead();
    // The lower layer's error is returned as is and is not stored in end_.
    Result<void> ready = co_await next_->WaitReadable();
    if (!ready) co_return ready;
    // Takes what came, so that records without data are dropped here.
    const std::size_t have = in_.size();
    in_.resize(have + kReadSize);
    // New bytes land after any partial record kept above, so ReadRecord and WholeRecord see them
    // contiguously.
    Result<std::size_t> n = co_await next_->ReadSome(net::buffer(in_.data() + have, kReadSize));
    in_.resize(have + (n ? *n : 0));
    if (!n) {
      // Ends and errors are stored, not returned: the next turn completes the wait through end_,
      // and ReadSome reports them.
      EndWith(n.error());
    } else if (*n == 0) {
      EndWith(in_.empty() ? Result<std::size_t>(std::size_t{0})
                          : Error(ErrUnexpectedEof, "shadowtls: connection ended inside a record"));
    }
  }
}

net::awaitable<Result<void>> ShadowTlsStream::ShutdownWrite() {
  co_return co_await next_->ShutdownWrite();
}

// closed_ makes repeat calls no-ops, so the destructor's call after an explicit Close, or after
// OpenRecord's, does not close next_ twice.
void ShadowTlsStream::Close() {
  if (closed_) return;
  closed_ = true;
  next_->Close();
}

}  // namespace engine::outbound::shadowtls
