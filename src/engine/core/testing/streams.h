#pragma once
// Test support for the engine's unit tests: bulk data, its hash, and streams that read all, write
// in uneven pieces, connect over loopback TCP or pass reads through in small pieces.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>

#include "engine/core/stream.h"
#include "engine/core/tcp_stream.h"

namespace engine::testing {

inline std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

inline std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Reads to the end of the stream.
inline net::awaitable<Result<std::string>> ReadAll(Stream& s) {
  std::string all;
  std::vector<char> buf(40000);
  for (;;) {
    Result<std::size_t> n = co_await s.ReadSome(net::buffer(buf));
    if (!n) co_return n.error();
    if (*n == 0) co_return all;
    all.append(buf.data(), *n);
  }
}

inline net::awaitable<Result<std::unique_ptr<Stream>>> ConnectTcp(std::uint16_t port) {
  net::ip::tcp::socket socket(co_await net::this_coro::executor);
  auto [ec] = co_await socket.async_connect(
      net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), kAwaitResult);
  if (ec) co_return SocketError(ec, "connect");
  co_return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(socket)));
}

// Writes `data` in uneven pieces, then shuts the write side down.
inline net::awaitable<Result<void>> WriteAllThenShutdown(Stream& s, const std::string& data) {
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t n = std::min<std::size_t>(70001, data.size() - off);
    Result<std::size_t> w = co_await s.Write(net::buffer(data.data() + off, n));
    if (!w) co_return w.error();
    off += n;
  }
  co_return co_await s.ShutdownWrite();
}

// Passes reads of at most `max_read` bytes through, so records arrive split at every point.
class TrickleStream final : public Stream {
 public:
  TrickleStream(std::unique_ptr<Stream> next, std::size_t max_read)
      : next_(std::move(next)), max_read_(max_read) {}
  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    return next_->ReadSome(net::buffer(buf.data(), std::min(buf.size(), max_read_)));
  }
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    return next_->Write(buf);
  }
  net::awaitable<Result<void>> ShutdownWrite() override { return next_->ShutdownWrite(); }
  void Close() override { next_->Close(); }

 private:
  std::unique_ptr<Stream> next_;
  std::size_t max_read_;
};

}  // namespace engine::testing
