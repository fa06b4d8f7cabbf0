#include "engine/outbound/shadowtls/shadowtls_stream.h"

#include <algorithm>
#include <cstring>

namespace engine::outbound::shadowtls {
namespace {

constexpr std::size_t kReadSize = 32 * 1024;

}  // namespace

net::awaitable<Result<std::size_t>> ReadRecord(Stream& next, Bytes& in, std::size_t& pos) {
  for (;;) {
    Result<std::optional<std::size_t>> whole =
        WholeRecord(std::span<const std::uint8_t>(in).subspan(pos));
    if (!whole) co_return whole.error();
    if (*whole) co_return **whole;
    if (pos > 0) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
    }
    const std::size_t have = in.size();
    in.resize(have + kReadSize);
    Result<std::size_t> n = co_await next.ReadSome(net::buffer(in.data() + have, kReadSize));
    in.resize(have + (n ? *n : 0));
    if (!n) co_return n.error();
    if (*n == 0) {
      if (in.empty()) co_return std::size_t{0};
      co_return Error(ErrUnexpectedEof, "shadowtls: connection ended inside a record");
    }
  }
}

net::awaitable<Result<std::size_t>> ShadowTlsStream::ReadSome(net::mutable_buffer buf) {
  for (;;) {
    if (payload_pos_ < payload_end_) {
      const std::size_t n = std::min(buf.size(), payload_end_ - payload_pos_);
      std::memcpy(buf.data(), in_.data() + payload_pos_, n);
      payload_pos_ += n;
      if (payload_pos_ == payload_end_ && in_pos_ == in_.size()) {
        Bytes().swap(in_);  // nothing held while idle
        in_pos_ = payload_pos_ = payload_end_ = 0;
      }
      co_return n;
    }
    if (in_pos_ == in_.size()) {
      // Wait without a buffer: an idle connection holds none.
      Bytes().swap(in_);
      in_pos_ = payload_pos_ = payload_end_ = 0;
      Result<void> ready = co_await next_->WaitReadable();
      if (!ready) co_return ready.error();
    }
    Result<std::size_t> size = co_await ReadRecord(*next_, in_, in_pos_);
    if (!size) co_return size.error();
    if (*size == 0) co_return std::size_t{0};
    const std::span<const std::uint8_t> record(in_.data() + in_pos_, *size);
    Result<DataPhase::Verdict> verdict = phase_.Open(record);
    if (!verdict) {
      const Bytes alert = AlertLike();
      (void)co_await next_->Write(net::buffer(alert));
      Close();
      co_return verdict.error();
    }
    payload_pos_ = in_pos_ + kHeaderSize + kTagSize;
    payload_end_ = *verdict == DataPhase::Verdict::kData ? in_pos_ + *size : payload_pos_;
    in_pos_ += *size;
  }
}

net::awaitable<Result<std::size_t>> ShadowTlsStream::Write(net::const_buffer buf) {
  std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  Bytes out;
  // Four frames per write below keep the copy small whatever the caller's buffer.
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), 4 * kMaxFramePayload);
    out.clear();
    phase_.Seal(data.first(n), out);
    Result<std::size_t> w = co_await next_->Write(net::buffer(out));
    if (!w) co_return w.error();
    data = data.subspan(n);
  }
  co_return buf.size();
}

net::awaitable<Result<void>> ShadowTlsStream::WaitReadable() {
  if (payload_pos_ < payload_end_ || in_pos_ < in_.size()) co_return Result<void>{};
  Bytes().swap(in_);  // nothing held while idle
  in_pos_ = payload_pos_ = payload_end_ = 0;
  co_return co_await next_->WaitReadable();
}

net::awaitable<Result<void>> ShadowTlsStream::ShutdownWrite() {
  co_return co_await next_->ShutdownWrite();
}

void ShadowTlsStream::Close() {
  if (closed_) return;
  closed_ = true;
  next_->Close();
}

}  // namespace engine::outbound::shadowtls
