/*
 * Implements the bridge's byte streams and its TCP listener over POSIX sockets and OpenSSL.
 * SocketStream reads by waiting for readiness under the Context and then doing a non-blocking
 * recv. OriginStream forwards reads and writes to its OriginConn and asks OpenSSL for the socket
 * and for any already-decrypted bytes. Listener binds only to a literal IP address, reports the
 * port actually bound, and lets Close end a blocked Accept from another thread.
 */
#include "altls/bridge/stream.h"

#include <cerrno>
#include <cstring>

#include <openssl/ssl.h>

#include "altls/dial/origin.h"
#include "base/hostport.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace altls {

// Waits until the socket is readable or the context ends, then reads without blocking. A spurious
// wakeup (EAGAIN or EINTR) goes back to waiting, so the deadline still bounds the wait. A returned
// 0 means the peer closed.
base::Result<std::size_t> SocketStream::Read(std::span<std::uint8_t> buf, const Context& ctx) {
  for (;;) {
    if (base::Result<> r = AwaitReady(conn_.get(), POLLIN, ctx); !r) return r.error();
    const ssize_t n = ::recv(conn_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    // A reset from the peer is reported as an ordinary end of stream rather than an error.
    if (errno == ECONNRESET) return std::size_t{0};
    return base::Error::Msg(std::string("read: ") + std::strerror(errno));
  }
}

base::Result<> SocketStream::Write(std::span<const std::uint8_t> data, const Context& ctx) {
  return WriteAll(conn_, data, ctx);
}

// Half-closes the socket: the peer sees end of stream while this side can still read the reply.
void SocketStream::CloseWrite() { ::shutdown(conn_.get(), SHUT_WR); }

OriginStream::OriginStream(std::unique_ptr<OriginConn> conn) : conn_(std::move(conn)) {}
OriginStream::~OriginStream() = default;

base::Result<std::size_t> OriginStream::Read(std::span<std::uint8_t> buf, const Context& ctx) {
  return conn_->Read(buf, ctx);
}
base::Result<> OriginStream::Write(std::span<const std::uint8_t> data, const Context& ctx) {
  return conn_->Write(data, ctx);
}
// Sends the TLS close_notify instead of shutting the TCP socket.
void OriginStream::CloseWrite() { SSL_shutdown(conn_->ssl()); }
int OriginStream::fd() const { return SSL_get_fd(conn_->ssl()); }
// OpenSSL may hold decrypted bytes that polling fd() would not show, so callers check this before
// waiting on the socket.
bool OriginStream::Buffered() const { return SSL_pending(conn_->ssl()) > 0; }

// Accepts only a numeric IPv4 or IPv6 address; a name such as "localhost" is rejected rather than
// resolved.
base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view host,
                                                         std::uint16_t port) {
  const std::string h(host);
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             ::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return base::Error::Msg("listen tcp " + h + ": not an IP address");
  }
  Conn sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return base::Error::Msg(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const std::string where = base::JoinHostPort(h, port);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(sock.get(), 128) != 0) {
    return base::Error::Msg("listen tcp " + where + ": " + std::strerror(errno));
  }
  // Asks the kernel for the bound address so that port 0 reports the port the system picked.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const std::uint16_t bound_port = family == AF_INET
                                       ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return std::unique_ptr<Listener>(new Listener(std::move(sock), bound_port));
}

Listener::~Listener() { Close(); }

// Loops until it gets a connection, a closed listener, or an error it cannot retry.
base::Result<Conn> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return base::Error::Msg("use of closed network connection");
    const int fd = ::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Answers go out as a head and then a body: without this, Nagle's algorithm holds the body
      // back until the browser's delayed acknowledgement, about 40 ms per response.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Conn(fd);
    }
    // Close shuts the socket down, which makes a blocked accept4 fail. Checking the flag again
    // turns that failure into the closed-listener error instead of a raw errno.
    if (closed_.load()) return base::Error::Msg("use of closed network connection");
    // An interrupted call, or a client that gave up before the accept, does not stop the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE) {
      ::poll(nullptr, 0, 100);  // out of descriptors: let connections end, then retry
      continue;
    }
    return base::Error::Msg(std::string("accept: ") + std::strerror(errno));
  }
}

// The exchange makes shutdown happen at most once, even when Close and the destructor both run.
// The descriptor stays open until sock_ is destroyed.
void Listener::Close() {
  if (!closed_.exchange(true)) ::shutdown(sock_.get(), SHUT_RDWR);
}

}  // namespace altls
