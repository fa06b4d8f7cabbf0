/*
 * Serves Shadowsocks connections for tests. ServeShadowsocks derives the master key for the named
 * method, reads the first decrypted unit through a ReadSide, parses the address at its start and,
 * for 2022 methods, skips the declared padding. It dials only loopback destinations, hands the
 * rest of the unit to the target, then wraps the client in ServerSide, which seals replies under a
 * fresh random salt with the response header in front of the first, and relays both ways.
 * ShadowsocksTestServer::Start checks the method and password up front, then runs each accepted
 * connection through ServeShadowsocks on a CoServer that notes failures.
 */
#include "testing/shadowsocks_server.h"

#include <atomic>
#include <vector>

#include "engine/core/relay.h"
#include "engine/core/socks_address.h"
#include "engine/core/tcp_stream.h"
#include "engine/outbound/shadowsocks/codec.h"
#include "engine/outbound/shadowsocks/shadowsocks_stream.h"
#include "platform/crypto/crypto.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new in its
// -Wmismatched-new-delete analysis; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace testing_support {
namespace {

namespace net = engine::net;
namespace ss = engine::outbound::shadowsocks;
using engine::Result;
using engine::Stream;

// Wall-clock seconds since the epoch: the reader gets it as its clock, and responses add
// clock_offset_ to it.
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The server's side of one connection, after the request header: opens the client's chunks and
// seals the target's bytes, the first of them behind the response header.
class ServerSide final : public Stream {
 public:
  ServerSide(std::unique_ptr<Stream> next, ss::ReadSide read, ss::Writer writer,
             std::int64_t clock_offset)
      : next_(std::move(next)),
        read_(std::move(read)),
        writer_(std::move(writer)),
        clock_offset_(clock_offset) {}

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    // Decryption and chunk framing live in read_; the count returned is plaintext bytes.
    co_return co_await read_.ReadSome(*next_, buf);
  }
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.data()), buf.size());
    ss::Bytes out;
    // Only the first write carries the response header, which binds the request's salt; at most
    // 0xFFFF bytes ride in it and the rest become ordinary chunks, so a first write of 70000 bytes
    // puts 65535 in the header and 4465 in chunks.
    if (!header_sent_) {
      header_sent_ = true;
      const std::span<const std::uint8_t> first =
          data.first(std::min<std::size_t>(data.size(), 0xFFFF));
      if (Result<void> r =
              writer_.ResponseHeader(read_.reader().salt(), first, NowUnix() + clock_offset_, out);
          !r) {
        co_return r.error();
      }
      data = data.subspan(first.size());
    }
    if (Result<void> r = writer_.Chunks(data, out); !r) co_return r.error();
    Result<std::size_t> w = co_await next_->Write(net::buffer(out));
    if (!w) co_return w.error();
    // Success reports buf.size(), the plaintext length, not the larger sealed size just written.
    co_return buf.size();
  }
  net::awaitable<Result<void>> WaitReadable() override {
    // Decrypted bytes may already wait in read_, in which case there is no need to wait on the
    // socket.
    if (read_.Ready()) co_return Result<void>{};
    co_return co_await next_->WaitReadable();
  }
  net::awaitable<Result<void>> ShutdownWrite() override {
    co_return co_await next_->ShutdownWrite();
  }
  void Close() override { next_->Close(); }

 private:
  std::unique_ptr<Stream> next_;
  ss::ReadSide read_;
  ss::Writer writer_;
  std::int64_t clock_offset_;
  bool header_sent_ = false;
};

// Ends a connection that cannot be opened without a word. Real servers often drain first; closing
// at once keeps tests of a wrong password short.
net::awaitable<void> Refuse(Stream& s) {
  s.Close();
  co_return;
}

}  // namespace

net::awaitable<base::Result<void>> ServeShadowsocks(std::unique_ptr<Stream> s,
                                                    const ShadowsocksServerOptions& options) {
  Result<const ss::Method*> method = ss::LookupMethod(options.method);
  if (!method) co_return method.error();
  Result<ss::Bytes> key = ss::MasterKey(**method, options.password);
  if (!key) co_return key.error();
  ss::Reader::Options reader_options;
  reader_options.requests = true;
  // The reader gets the unshifted clock; only the server's responses add the configured offset.
  reader_options.now_unix = NowUnix;
  ss::ReadSide read(ss::Reader(**method, *key, std::move(reader_options)));

  // The request header: 2022's variable header is one unit; a classic client puts the address
  // at the start of its first chunk.
  std::vector<std::uint8_t> header(0x10000);
  Result<std::size_t> n = co_await read.ReadSome(*s, net::buffer(header));
  // An error or an empty first read closes the connection; the returned error tells a client that
  // sent nothing apart from a failed read.
  if (!n || *n == 0) {
    co_await Refuse(*s);
    co_return n ? base::Error::Msg("client sent no request") : n.error();
  }
  header.resize(*n);
  Result<std::optional<engine::ParsedSocksAddress>> address = engine::ParseSocksAddress(header);
  // Both a parse error and an empty optional are refused.
  if (!address || !*address) {
    co_await Refuse(*s);
    co_return base::Error::Msg("bad request address");
  }
  std::size_t at = (*address)->size;
  if ((*method)->family == ss::Family::k2022) {
    if (header.size() < at + 2) co_return base::Error::Msg("header ends before its padding");
    // 2022 puts a two-byte big-endian padding length after the address: with a 7-byte address and
    // length bytes 0x00 0x10, padding is 16 and the payload starts at 7 + 2 + 16 = 25.
    const std::size_t padding = static_cast<std::size_t>(header[at] << 8 | header[at + 1]);
    at += 2 + padding;
    if (at > header.size()) co_return base::Error::Msg("header ends inside its padding");
    if (padding == 0 && at == header.size()) {
      co_return base::Error::Msg("header without padding or payload");
    }
  }
  const engine::Destination& dest = (*address)->dest;
  // Names other than localhost and non-loopback addresses are refused, so a test can never make
  // the server dial out.
  if (dest.is_name() && dest.name() != "localhost") {
    co_return base::Error::Msg("test server dials loopback only: " + dest.ToString());
  }
  if (!dest.is_name() && !dest.address().is_loopback()) {
    co_return base::Error::Msg("test server dials loopback only: " + dest.ToString());
  }
  Result<std::unique_ptr<Stream>> target = co_await ConnectLoopback(dest.port);
  if (!target) co_return target.error();
  // Bytes after the header are the client's first payload and reach the target before relaying
  // starts.
  if (at < header.size()) {
    Result<std::size_t> w =
        co_await (*target)->Write(net::buffer(header.data() + at, header.size() - at));
    if (!w) co_return w.error();
  }
  // The response salt is key_size random bytes, fresh for each connection.
  ss::Bytes salt((*method)->key_size);
  if (base::Result<void> r = platform::crypto::RandomBytes(salt); !r) co_return r.error();
  Result<ss::Writer> writer = ss::Writer::Create(**method, *key, salt);
  if (!writer) co_return writer.error();
  // ServerSide takes ownership of the client stream; from here its reads decrypt and its writes
  // seal, with a 60-second limit passed to Relay.
  ServerSide side(std::move(s), std::move(read), std::move(*writer), options.clock_offset_seconds);
  co_return co_await engine::Relay(side, **target, std::chrono::seconds(60));
}

base::Result<std::unique_ptr<ShadowsocksTestServer>> ShadowsocksTestServer::Start(
    ShadowsocksServerOptions options) {
  Result<const ss::Method*> method = ss::LookupMethod(options.method);
  if (!method) return method.error();
  // The derived key is dropped: deriving it here only makes a bad password fail Start rather than
  // each connection.
  if (Result<ss::Bytes> key = ss::MasterKey(**method, options.password); !key) return key.error();
  std::unique_ptr<ShadowsocksTestServer> server(new ShadowsocksTestServer());
  // Set before the first connection can arrive: tests connect only after Start returns.
  auto self = std::make_shared<CoServer*>(nullptr);
  // The handler reports through self, which stays null until CoServer::Start returns; the lambda
  // holds its own copy of options, which outlives this call.
  base::Result<std::unique_ptr<CoServer>> co =
      CoServer::Start([options, self](std::unique_ptr<Stream> s) -> net::awaitable<void> {
        Result<void> r = co_await ServeShadowsocks(std::move(s), options);
        if (!r && *self != nullptr) (*self)->NoteError(r.error());
      });
  if (!co) return co.error();
  *self = co->get();
  server->server_ = std::move(*co);
  return server;
}

}  // namespace testing_support
