#pragma once
// The data phase of one ShadowTLS v3 connection: the inner protocol's bytes in HMAC-tagged
// records over the raw connection (framing.h). Reads drop late handshake records and end the
// connection, after an alert-like record, on anything that fails its check. There is no close
// message: ShutdownWrite half-closes the connection below.
// Memory: the read buffer is taken when bytes arrive and given back once every record in it is
// read; WaitReadable waits without one (a record that arrived only in part keeps just itself) and
// drops records without data as they come, so that its caller takes its own buffers only for data.
// Thread-compatible, like every Stream: one ReadSome and one Write may be pending at once.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/core/stream.h"
#include "engine/outbound/shadowtls/framing.h"

namespace engine::outbound::shadowtls {

// Leaves the bytes a vector grows by uninitialised: a read fills them.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// Bytes read from the connection below.
using ReadBuffer = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

class ShadowTlsStream final : public Stream {
 public:
  // `buffered` holds bytes already read from `next` that belong to the data phase.
  ShadowTlsStream(std::unique_ptr<Stream> next, DataPhase phase, ReadBuffer buffered)
      : next_(std::move(next)), phase_(std::move(phase)), in_(std::move(buffered)) {}
  ~ShadowTlsStream() override { Close(); }

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override;
  net::awaitable<Result<void>> WaitReadable() override;
  net::awaitable<Result<void>> ShutdownWrite() override;
  void Close() override;

  // The capacity of the read buffer held now, for tests.
  std::size_t read_buffer_bytes() const { return in_.capacity(); }

 private:
  // Opens the whole record of `size` bytes at in_pos_: its payload becomes readable, a late
  // handshake record is dropped. On a failure the peer gets an alert-like record and the
  // connection is closed.
  net::awaitable<Result<void>> OpenRecord(std::size_t size);
  // Gives the read buffer back when nothing in it is left to read.
  void ReleaseIfRead();
  // Keeps `end` for the next reads, holding nothing else.
  void EndWith(Result<std::size_t> end);

  std::unique_ptr<Stream> next_;
  DataPhase phase_;
  ReadBuffer in_;         // bytes read from below, whole records first at in_pos_
  std::size_t in_pos_ = 0;
  std::size_t payload_pos_ = 0, payload_end_ = 0;  // an opened payload not yet returned, in in_
  std::optional<Result<std::size_t>> end_;  // met by WaitReadable: the end (0) or a failure
  bool closed_ = false;
};

// Reads whole records from `next` into `in` (from `pos`), for the handshake and data phases.
// Returns the record's size, or 0 at a clean end of stream between records. Errors: those of
// WholeRecord, a read error, ErrUnexpectedEof inside a record.
net::awaitable<Result<std::size_t>> ReadRecord(Stream& next, ReadBuffer& in, std::size_t& pos);

}  // namespace engine::outbound::shadowtls
