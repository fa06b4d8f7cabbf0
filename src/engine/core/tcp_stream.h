#pragma once
// A Stream over a connected TCP socket, and the error mapping shared by everything that touches
// sockets. Thread-compatible, like every Stream.
#include <memory>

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
};

// Turns a socket error into an Error whose kinds say what happened (ErrConnectionRefused,
// ErrHostUnreachable, ErrNetworkUnreachable, ErrTimeout, ErrClosed, always ErrIo), with
// `context` in front of the system's message.
Error SocketError(const boost::system::error_code& ec, std::string_view context);

}  // namespace engine
