#pragma once
// A blocking SOCKS5 client dialer without authentication, and the small pieces it is made of: an
// owning socket handle, host:port splitting, a TCP dial with a deadline, and the parser of the
// proxy's CONNECT reply.
//
// A destination host name is sent to the proxy as a name (address type 3) and never resolved
// here; only the proxy's own address is resolved, with the system resolver.
// Errors begin "socks connect tcp PROXY->TARGET: " and then name the cause ("dial tcp
// 127.0.0.1:1080: connect: connection refused", "i/o timeout", "unexpected end of stream",
// "host unreachable", ...).
// Thread-safe: the functions share no state. They raise no signals (writes use MSG_NOSIGNAL).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/hostport.h"
#include "base/result.h"

namespace platform::socks5 {

using Clock = std::chrono::steady_clock;

// Owns one socket descriptor and closes it on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release();

 private:
  int fd_ = -1;
};

// Connects a TCP socket to `address` ("host:port") before `deadline`, trying each address the
// host resolves to in turn. Returns a blocking, connected socket. Errors read
// "dial tcp ADDRESS: connect: connection refused", "dial tcp ADDRESS: i/o timeout", ...
base::Result<Socket> DialTCP(std::string_view address, Clock::time_point deadline);

// Connects through the SOCKS5 proxy at `proxy` ("host:port") to `target` ("host:port"): TCP to
// the proxy, the greeting offering only "no authentication", then CONNECT. The whole exchange
// ends by `deadline`. Returns the blocking socket, ready to carry the target's bytes.
base::Result<Socket> Dial(std::string_view proxy, std::string_view target,
                          Clock::time_point deadline);

// The proxy's answer to CONNECT.
struct Reply {
  std::uint8_t code = 0;   // REP; 0 is success
  std::string bound_host;  // BND.ADDR as text (dotted IPv4, IPv6, or the name as sent)
  std::uint16_t bound_port = 0;
};
// Progress of reading a reply: either the reply, or the total number of bytes the reply needs
// before it can be parsed further (always more than the bytes given).
struct ReplyProgress {
  std::optional<Reply> reply;
  std::size_t need = 0;
};
// Parses the bytes of a reply read so far. The version byte and the address type are checked as
// soon as they arrive, and a failure code (REP other than 0) is an error at once, with the
// meaning of the code as its text ("connection refused", "unknown reply code 9"), so that a proxy
// that closes right after a failure is still understood. Bytes after a complete reply are an
// error: a proxy must not send data before the client has.
base::Result<ReplyProgress> ParseReply(std::string_view data);

}  // namespace platform::socks5
