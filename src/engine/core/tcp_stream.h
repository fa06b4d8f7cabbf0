#pragma once
// A Stream over a connected TCP socket, and the error mapping shared by everything that touches
// sockets. Once a read has met the end of the stream or an error, later reads return the same
// without touching the socket: Asio's reactor waits for readiness again after a read that
// drained the socket, and a socket at its end never becomes ready again, so a second read would
// wait forever. Thread-compatible, like every Stream.
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "engine/core/stream.h"

namespace engine {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(net::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override;
  net::awaitable<Result<void>> WaitReadable() override;
  net::awaitable<Result<void>> ShutdownWrite() override;
  void Close() override;

  net::ip::tcp::socket& socket() { return socket_; }

 private:
  net::ip::tcp::socket socket_;
  std::optional<Result<std::size_t>> read_end_;  // the end (0) or the error a read met
};

// Turns a socket error into an Error whose kinds say what happened (ErrConnectionRefused,
// ErrHostUnreachable, ErrNetworkUnreachable, ErrTimeout, ErrClosed, always ErrIo), with
// `context` in front of the system's message.
Error SocketError(const boost::system::error_code& ec, std::string_view context);

}  // namespace engine
