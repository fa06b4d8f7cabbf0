#pragma once
// The byte streams the bridge and the front serve HTTP over, and the loopback listener they
// accept browsers on. A Stream is a plain TCP socket or a TLS session over one; both read and
// write against a Context's deadline, so no wait of the alt-TLS side is unbounded.
// Thread-compatible: one Stream belongs to one thread at a time. Listener::Close may be called
// from any thread while another thread waits in Accept.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "altls/pins/conn.h"
#include "base/result.h"

namespace altls {

class OriginConn;

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to buf.size() bytes; 0 at the end of the stream. Errors: "i/o timeout", "operation
  // canceled", or the cause.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf, const Context& ctx) = 0;
  virtual base::Result<> Write(std::span<const std::uint8_t> data, const Context& ctx) = 0;
  // Ends the sending direction (a TCP half-close, or close_notify on TLS).
  virtual void CloseWrite() = 0;
  // The socket underneath, for waiting until the peer sends again.
  virtual int fd() const = 0;
  // True when bytes are ready without reading the socket (decrypted TLS data).
  virtual bool Buffered() const { return false; }
};

// A plain TCP connection.
class SocketStream : public Stream {
 public:
  explicit SocketStream(Conn conn) : conn_(std::move(conn)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf, const Context& ctx) override;
  base::Result<> Write(std::span<const std::uint8_t> data, const Context& ctx) override;
  void CloseWrite() override;
  int fd() const override { return conn_.get(); }
  const Conn& conn() const { return conn_; }

 private:
  Conn conn_;
};

// A pin-verified TLS connection to an origin.
class OriginStream : public Stream {
 public:
  explicit OriginStream(std::unique_ptr<OriginConn> conn);
  ~OriginStream() override;
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf, const Context& ctx) override;
  base::Result<> Write(std::span<const std::uint8_t> data, const Context& ctx) override;
  void CloseWrite() override;
  int fd() const override;
  bool Buffered() const override;
  // Hands the connection back, e.g. to keep it for a later request.
  std::unique_ptr<OriginConn> Release() { return std::move(conn_); }

 private:
  std::unique_ptr<OriginConn> conn_;
};

// A TCP listener. Close ends a pending Accept at once (the socket is shut down); the descriptor
// itself is released with the object.
class Listener {
 public:
  // Listens on host:port ("127.0.0.1", 0 for a port the system chooses).
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view host, std::uint16_t port);
  ~Listener();

  // The next connection. After Close: "use of closed network connection".
  base::Result<Conn> Accept();
  void Close();
  std::uint16_t port() const { return port_; }

 private:
  Listener(Conn sock, std::uint16_t port) : sock_(std::move(sock)), port_(port) {}
  Conn sock_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace altls
