/*
 * Runs TcpStream's operations on an Asio socket. Errors come back as values through kAwaitResult
 * and are turned into Errors by SocketError, which marks each one ErrIo and adds a kind callers
 * can branch on. ReadSome saves the end of stream or an error in read_end_. After that, ReadSome
 * and WaitReadable both answer from read_end_ without touching the socket again.
 */
#include "engine/core/tcp_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

namespace engine {

Error SocketError(const boost::system::error_code& ec, std::string_view context) {
  Error e = Error(ErrIo, ec.message()).Wrap(context);
  if (ec == net::error::connection_refused) return e.Also(ErrConnectionRefused);
  if (ec == net::error::host_unreachable || ec == net::error::host_not_found ||
      ec == net::error::host_not_found_try_again || ec == net::error::no_data) {
    return e.Also(ErrHostUnreachable);
  }
  if (ec == net::error::network_unreachable) return e.Also(ErrNetworkUnreachable);
  if (ec == net::error::timed_out) return e.Also(ErrTimeout);
  // These two codes are what pending operations get when Close shuts the socket under them.
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return e.Also(ErrClosed);
  }
  return e;
}

net::awaitable<Result<std::size_t>> TcpStream::ReadSome(net::mutable_buffer buf) {
  if (read_end_) co_return *read_end_;
  auto [ec, n] = co_await socket_.async_read_some(buf, kAwaitResult);
  if (ec == net::error::eof) {
    read_end_ = std::size_t{0};
  } else if (ec == net::error::operation_aborted) {
    co_return SocketError(ec, "tcp read");  // cancelled, or closed: not the socket's end
  } else if (ec) {
    read_end_ = SocketError(ec, "tcp read");
  } else {
    co_return n;
  }
  co_return *read_end_;
}

net::awaitable<Result<std::size_t>> TcpStream::Write(net::const_buffer buf) {
  auto [ec, n] = co_await net::async_write(socket_, buf, kAwaitResult);
  if (ec) co_return SocketError(ec, "tcp write");
  co_return n;
}

net::awaitable<Result<void>> TcpStream::WaitReadable() {
  // Completes at once after the end so the caller's next ReadSome gets the saved result, since the
  // socket would never become readable again.
  if (read_end_) co_return Result<void>{};
  auto [ec] = co_await socket_.async_wait(net::ip::tcp::socket::wait_read, kAwaitResult);
  if (ec) co_return SocketError(ec, "tcp read");
  co_return Result<void>{};
}

net::awaitable<Result<void>> TcpStream::ShutdownWrite() {
  boost::system::error_code ec;
  // shutdown_send sends FIN only. The receive side stays open for ReadSome.
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return SocketError(ec, "tcp shutdown");
  co_return Result<void>{};
}

void TcpStream::Close() {
  // Errors are dropped because Close returns nothing and may be called more than once.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace engine
