#pragma once
// The data phase of one ShadowTLS v3 connection: the inner protocol's bytes in HMAC-tagged
// records over the raw connection (framing.h). Reads drop late handshake records and end the
// connection, after an alert-like record, on anything that fails its check. There is no close
// message: ShutdownWrite half-closes the connection below.
// Thread-compatible, like every Stream: one ReadSome and one Write may be pending at once.
#include <memory>

#include "engine/core/stream.h"
#include "engine/outbound/shadowtls/framing.h"

namespace engine::outbound::shadowtls {

class ShadowTlsStream final : public Stream {
 public:
  // `buffered` holds bytes already read from `next` that belong to the data phase.
  ShadowTlsStream(std::unique_ptr<Stream> next, DataPhase phase, Bytes buffered)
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
  std::unique_ptr<Stream> next_;
  DataPhase phase_;
  Bytes in_;              // bytes read from below, whole records first at in_pos_
  std::size_t in_pos_ = 0;
  std::size_t payload_pos_ = 0, payload_end_ = 0;  // an opened payload not yet returned, in in_
  bool closed_ = false;
};

// Reads whole records from `next` into `in` (from `pos`), for the handshake and data phases.
// Returns the record's size, or 0 at a clean end of stream between records. Errors: those of
// WholeRecord, a read error, ErrUnexpectedEof inside a record.
net::awaitable<Result<std::size_t>> ReadRecord(Stream& next, Bytes& in, std::size_t& pos);

}  // namespace engine::outbound::shadowtls
