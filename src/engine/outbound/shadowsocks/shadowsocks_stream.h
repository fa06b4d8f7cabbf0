#pragma once
// The client side of one Shadowsocks connection over an established stream (TCP to the server,
// or a stream from the detour). The request header (salt, target address) goes out in one write
// together with the first bytes the local side writes; when the local side reads first and
// writes nothing within `coalesce_wait`, the header is sent alone (2022: with padding) so that a
// server-first protocol gets its answer. Reads open the server's chunks; any authentication
// failure ends the connection.
// Memory: the read buffer is taken while bytes arrive and given back once it is empty, so an idle
// connection holds none.
// Thread-compatible, like every Stream: one ReadSome and one Write may be pending at once.
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "engine/core/destination.h"
#include "engine/core/log.h"
#include "engine/core/stream.h"
#include "engine/outbound/shadowsocks/codec.h"

namespace engine::outbound::shadowsocks {

inline constexpr std::chrono::milliseconds kCoalesceWait{100};

// The reading half of a Shadowsocks stream: bytes from the stream below opened by a Reader. The
// buffer is taken while bytes arrive and given back once empty. Shared by the client stream and
// the test servers' server side.
// Thread-compatible.
class ReadSide {
 public:
  explicit ReadSide(Reader reader) : reader_(std::move(reader)) {}

  // Opened bytes (at most buf.size(); a whole unit when buf can hold it), or 0 at the end of the
  // stream between units. Errors: those of Reader::Next, ErrUnexpectedEof inside a unit or (on
  // the client's side) before the peer's salt.
  net::awaitable<Result<std::size_t>> ReadSome(Stream& next, net::mutable_buffer buf);
  // True when ReadSome can answer without reading from below.
  bool Ready() const { return ppos_ < pend_ || rpos_ < rend_ || eof_; }
  const Reader& reader() const { return reader_; }

 private:
  Reader reader_;
  // Bytes from below at [rpos_, rend_); opened plaintext not yet returned at [ppos_, pend_),
  // before rpos_.
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rcap_ = 0;
  std::size_t rpos_ = 0, rend_ = 0, ppos_ = 0, pend_ = 0;
  bool eof_ = false;
};

struct StreamParams {
  const Method* method = nullptr;
  Bytes master_key;
  Destination dest;
  std::shared_ptr<SaltFilter> salts;  // 2022: shared replay filter of the outbound
  std::chrono::steady_clock::duration coalesce_wait = kCoalesceWait;
  log::Scope log;  // the outbound's: protocol failures of the server are logged as errors
};

class ShadowsocksStream final : public Stream {
 public:
  // Draws the salt. Errors: the random source, key derivation, an address that cannot be encoded
  // ("domain name too long: ...").
  static Result<std::unique_ptr<ShadowsocksStream>> Create(std::unique_ptr<Stream> next,
                                                           StreamParams params);
  ~ShadowsocksStream() override;

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override;
  net::awaitable<Result<void>> WaitReadable() override;
  net::awaitable<Result<void>> ShutdownWrite() override;
  void Close() override;

 private:
  ShadowsocksStream(std::unique_ptr<Stream> next, StreamParams params, Writer writer,
                    Reader reader)
      : next_(std::move(next)),
        params_(std::move(params)),
        writer_(std::move(writer)),
        read_(std::move(reader)) {}

  // Reader side: gives a Write `coalesce_wait` to carry the header, then sends it alone.
  net::awaitable<Result<void>> HeaderBeforeRead();
  // Sends the header with up to one chunk of `first`; returns how much of `first` it carried.
  net::awaitable<Result<std::size_t>> SendHeader(std::span<const std::uint8_t> first);
  net::awaitable<Result<std::size_t>> SendChunks(std::span<const std::uint8_t> data);

  std::unique_ptr<Stream> next_;
  StreamParams params_;
  Writer writer_;
  ReadSide read_;

  bool header_sent_ = false;
  bool header_sending_ = false;             // a writer or reader owns the header right now
  net::steady_timer* header_wait_ = nullptr;  // a reader or writer parked until the header is out
  bool closed_ = false;
};

}  // namespace engine::outbound::shadowsocks
