/*
 * Opens TCP connections, either directly or through a SOCKS5 proxy that needs no authentication,
 * all within one deadline. DialTCP resolves the address, tries each result with a non-blocking
 * connect and returns the first connected socket in blocking mode with TCP_NODELAY requested. Dial
 * builds the CONNECT request first, so a bad target fails before any traffic. It then dials the
 * proxy and does the greeting, the method choice and the request in non-blocking mode. Reply bytes
 * go to ParseReply until a complete reply comes back, and the socket is returned in blocking mode.
 * Socket owns one descriptor and closes it unless it is released.
 */
#include "platform/socks5/socks5.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::socks5 {
namespace {

// Protocol constants of RFC 1928.
constexpr std::uint8_t kVersion = 0x05;        // VER
constexpr std::uint8_t kMethodNoAuth = 0x00;   // METHOD "no authentication required"
constexpr std::uint8_t kMethodNone = 0xFF;     // METHOD "no acceptable methods"
constexpr std::uint8_t kCmdConnect = 0x01;     // CMD CONNECT
constexpr std::uint8_t kAtypIPv4 = 0x01;       // ATYP
constexpr std::uint8_t kAtypDomain = 0x03;     // ATYP
constexpr std::uint8_t kAtypIPv6 = 0x04;       // ATYP
constexpr std::size_t kReplyHeadSize = 4;      // VER REP RSV ATYP
constexpr std::size_t kMaxDomainLength = 255;  // the length byte of ATYP 3

base::Error TimeoutError() { return base::Error::Msg("i/o timeout"); }

// Milliseconds until `deadline` for poll, at least 0.
int PollWait(Clock::time_point deadline) {
  // duration_cast truncates: with 2.4 ms left this gives 2, and the +1 below makes it 3, so poll
  // does not wake just before the deadline. With under 1 ms left it is 0, and poll returns at
  // once.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up, so a wait that ends just short of the deadline does not spin.
  return static_cast<int>(std::min<long long>(left + 1, INT_MAX));
}

// Waits for `events` on `fd` until the deadline. Errors: "i/o timeout", or the poll failure.
base::Result<> Await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int wait = PollWait(deadline);
    const int n = ::poll(&p, 1, wait);
    if (n > 0) return {};
    if (n == 0) return TimeoutError();
    // EINTR loops with the wait recomputed, so an interrupted wait still ends by the deadline.
    if (errno != EINTR) return base::Error::Msg("poll: " + base::ErrnoText(errno));
  }
}

base::Result<> SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return base::Error::Msg("fcntl: " + base::ErrnoText(errno));
  const int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // F_SETFL is skipped when the flag is already as wanted.
  if (next != flags && ::fcntl(fd, F_SETFL, next) < 0) {
    return base::Error::Msg("fcntl: " + base::ErrnoText(errno));
  }
  return {};
}

// Connects one non-blocking socket to one resolved address.
base::Result<Socket> ConnectOne(const addrinfo& ai, Clock::time_point deadline) {
  Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!s) return base::Error::Msg("socket: " + base::ErrnoText(errno));
  if (::connect(s.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    // EINTR is treated like EINPROGRESS: the connect goes on in the background and its outcome is
    // read through SO_ERROR.
    if (errno != EINPROGRESS && errno != EINTR) {
      return base::Error::Msg("connect: " + base::ErrnoText(errno));
    }
    if (base::Result<> r = Await(s.get(), POLLOUT, deadline); !r) return r.error();
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only means the attempt has finished; SO_ERROR says whether it succeeded.
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Error::Msg("connect: " + base::ErrnoText(err));
  }
  return s;
}

// Writes all of `data` before the deadline. REQUIRES: a non-blocking socket.
base::Result<> WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Result<> r = Await(fd, POLLOUT, deadline); !r) return r.error();
      continue;
    }
    // A send that returns 0 while data is left is reported as EPIPE.
    return base::Error::Msg("write: " + base::ErrnoText(n < 0 ? errno : EPIPE));
  }
  return {};
}

// Appends between 1 and `most` bytes to `out` before the deadline. REQUIRES: a non-blocking
// socket.
base::Result<> ReadSome(int fd, std::string& out, std::size_t most, Clock::time_point deadline) {
  char buf[512];
  for (;;) {
    // Reads no more than `most` bytes, so bytes past what the caller asked for stay in the socket.
    const ssize_t n = ::recv(fd, buf, std::min(most, sizeof buf), 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) return base::Error::Msg("unexpected end of stream");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Error::Msg("read: " + base::ErrnoText(errno));
    if (base::Result<> r = Await(fd, POLLIN, deadline); !r) return r.error();
  }
}

// Appends exactly `count` bytes to `out` before the deadline.
base::Result<> ReadExactly(int fd, std::string& out, std::size_t count,
                           Clock::time_point deadline) {
  // `want` counts from out's current size, so bytes already in `out` are kept and not counted
  // toward `count`.
  const std::size_t want = out.size() + count;
  while (out.size() < want) {
    if (base::Result<> r = ReadSome(fd, out, want - out.size(), deadline); !r) return r;
  }
  return {};
}

std::string ReplyCodeText(std::uint8_t code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown reply code " + std::to_string(code);
  }
}

void AppendPort(std::string& out, std::uint16_t port) {
  // Network byte order: port 1080 (0x0438) appends 0x04 and then 0x38.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

// The CONNECT request for `target`: an address literal as such, anything else as a name.
base::Result<std::string> ConnectRequest(const base::HostPort& target) {
  // VER, CMD and a zero RSV byte.
  std::string req{static_cast<char>(kVersion), static_cast<char>(kCmdConnect), '\0'};
  in_addr v4{};
  in6_addr v6{};
  // An address literal is tried as IPv4 first, then IPv6. inet_pton leaves the bytes in network
  // order, ready to copy.
  if (::inet_pton(AF_INET, target.host.c_str(), &v4) == 1) {
    req.push_back(static_cast<char>(kAtypIPv4));
    req.append(reinterpret_cast<const char*>(&v4), sizeof v4);
  } else if (::inet_pton(AF_INET6, target.host.c_str(), &v6) == 1) {
    req.push_back(static_cast<char>(kAtypIPv6));
    req.append(reinterpret_cast<const char*>(&v6), sizeof v6);
  } else {
    if (target.host.empty()) return base::Error::Msg("empty host name");
    // The host name's length must fit in the single length byte, so at most 255.
    if (target.host.size() > kMaxDomainLength) {
      return base::Error::Msg("host name too long (" + std::to_string(target.host.size()) +
                              " bytes)");
    }
    req.push_back(static_cast<char>(kAtypDomain));
    req.push_back(static_cast<char>(target.host.size()));
    req += target.host;
  }
  AppendPort(req, target.port);
  return req;
}

std::uint16_t ReadPort(std::string_view two) {
  // The inverse of AppendPort: high byte first. The casts to unsigned char keep bytes of 0x80 and
  // above from sign-extending.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(two[0]) << 8) |
                                    static_cast<unsigned char>(two[1]));
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far before taking the other's. The self-check keeps a
    // self-move from closing its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives up ownership; afterwards the destructor closes nothing.
int Socket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Result<Socket> DialTCP(std::string_view address, Clock::time_point deadline) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  base::Result<base::HostPort> hp = base::SplitHostPort(address);
  if (!hp) return hp.error().Wrap("dial tcp");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV, because the port is passed as a decimal string.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(hp->port);
  const int rc =
      ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return base::Error::Msg(prefix + "lookup " + hp->host + ": " + ::gai_strerror(rc));
  }
  // freeaddrinfo runs on every return path from here on.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  // Holds the latest failure. It is reported when no address connects, or "no addresses" if no
  // attempt was made.
  base::Error last = base::Error::Msg("no addresses");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The deadline is checked before each address, because one ConnectOne can use up all the time
    // left.
    if (Clock::now() >= deadline) {
      last = TimeoutError();
      break;
    }
    base::Result<Socket> s = ConnectOne(*ai, deadline);
    if (!s) {
      last = s.error();
      continue;
    }
    // ConnectOne makes non-blocking sockets, but callers get a blocking one.
    if (base::Result<> r = SetNonBlocking(s->get(), false); !r) {
      return base::Error::Msg(prefix + r.error().message());
    }
    const int one = 1;
    ::setsockopt(s->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::move(*s);
  }
  return base::Error::Msg(prefix + last.message());
}

base::Result<Socket> Dial(std::string_view proxy, std::string_view target,
                          Clock::time_point deadline) {
  const std::string prefix =
      "socks connect tcp " + std::string(proxy) + "->" + std::string(target) + ": ";
  const auto fail = [&prefix](const base::Error& e) {
    return base::Error::Msg(prefix + e.message());
  };
  base::Result<base::HostPort> to = base::SplitHostPort(target);
  if (!to) return fail(to.error());
  // Built before connecting, so an invalid target never reaches the proxy.
  base::Result<std::string> request = ConnectRequest(*to);
  if (!request) return fail(request.error());

  base::Result<Socket> s = DialTCP(proxy, deadline);
  if (!s) return fail(s.error());
  const int fd = s->get();
  // Non-blocking mode lets every read and write of the handshake be bounded by the deadline
  // through poll.
  if (base::Result<> r = SetNonBlocking(fd, true); !r) return fail(r.error());

  // Greeting: VER NMETHODS METHODS, offering "no authentication" only.
  const char greeting[] = {static_cast<char>(kVersion), 1, static_cast<char>(kMethodNoAuth)};
  if (base::Result<> r = WriteAll(fd, std::string_view(greeting, sizeof greeting), deadline); !r) {
    return fail(r.error());
  }
  std::string choice;
  // The answer is two bytes: VER and the chosen METHOD.
  if (base::Result<> r = ReadExactly(fd, choice, 2, deadline); !r) return fail(r.error());
  if (static_cast<std::uint8_t>(choice[0]) != kVersion) {
    return fail(base::Error::Msg("unexpected protocol version " +
                                 std::to_string(static_cast<std::uint8_t>(choice[0]))));
  }
  const auto method = static_cast<std::uint8_t>(choice[1]);
  // 0xFF means the proxy accepts none of the methods offered.
  if (method == kMethodNone) return fail(base::Error::Msg("no acceptable authentication methods"));
  if (method != kMethodNoAuth) {
    return fail(base::Error::Msg("unsupported authentication method " + std::to_string(method)));
  }

  if (base::Result<> r = WriteAll(fd, *request, deadline); !r) return fail(r.error());
  // Each read is parsed at once, so that a failure code is understood even when the proxy
  // closes right after it. `need` only grows and is at most the longest reply, so this ends.
  std::string reply;
  for (;;) {
    base::Result<ReplyProgress> progress = ParseReply(reply);
    if (!progress) return fail(progress.error());
    if (progress->reply) break;
    // Asks only for the bytes still missing, so data that follows the reply stays in the socket
    // for the caller.
    base::Result<> r = ReadSome(fd, reply, progress->need - reply.size(), deadline);
    if (!r) return fail(r.error());
  }
  // Back to blocking mode for the caller, as DialTCP does.
  if (base::Result<> r = SetNonBlocking(fd, false); !r) return fail(r.error());
  return std::move(*s);
}

// Checks as much as the bytes so far allow, then either fails, asks for a total length, or returns
// the reply. Example for a domain reply: a 4-byte head, a length byte of 11, 11 name bytes and 2
// port bytes give a total of 4 + 1 + 11 + 2 = 18.
base::Result<ReplyProgress> ParseReply(std::string_view data) {
  if (data.empty()) return ReplyProgress{std::nullopt, kReplyHeadSize};
  if (static_cast<std::uint8_t>(data[0]) != kVersion) {
    return base::Error::Msg("unexpected protocol version " +
                            std::to_string(static_cast<std::uint8_t>(data[0])));
  }
  if (data.size() < 2) return ReplyProgress{std::nullopt, kReplyHeadSize};
  const auto code = static_cast<std::uint8_t>(data[1]);
  // A nonzero REP fails as soon as the second byte is in, before the rest of the reply arrives.
  if (code != 0) return base::Error::Msg(ReplyCodeText(code));
  if (data.size() < kReplyHeadSize) return ReplyProgress{std::nullopt, kReplyHeadSize};
  // data[2] is RSV, ignored as receivers commonly do.
  const auto atyp = static_cast<std::uint8_t>(data[3]);
  std::size_t total = 0;
  switch (atyp) {
    case kAtypIPv4:
      total = kReplyHeadSize + 4 + 2;
      break;
    case kAtypIPv6:
      total = kReplyHeadSize + 16 + 2;
      break;
    case kAtypDomain:
      if (data.size() < kReplyHeadSize + 1) {
        // For a domain, the length byte at offset 4 must be read before the total is known.
        return ReplyProgress{std::nullopt, kReplyHeadSize + 1};
      }
      total = kReplyHeadSize + 1 + static_cast<unsigned char>(data[kReplyHeadSize]) + 2;
      break;
    default:
      return base::Error::Msg("unknown address type " + std::to_string(atyp) + " in reply");
  }
  if (data.size() < total) return ReplyProgress{std::nullopt, total};
  // The caller asks for no more than the total, so any extra bytes were passed in by the caller
  // and are refused.
  if (data.size() > total) {
    return base::Error::Msg("unexpected " + std::to_string(data.size() - total) +
                            " byte(s) after the reply");
  }
  Reply reply;
  reply.code = code;
  // The address field without the port. For a domain it starts with the length byte, which is
  // skipped below.
  std::string_view addr = data.substr(kReplyHeadSize, total - kReplyHeadSize - 2);
  char text[INET6_ADDRSTRLEN] = "";
  if (atyp == kAtypIPv4) {
    ::inet_ntop(AF_INET, addr.data(), text, sizeof text);
    reply.bound_host = text;
  } else if (atyp == kAtypIPv6) {
    ::inet_ntop(AF_INET6, addr.data(), text, sizeof text);
    reply.bound_host = text;
  } else {
    reply.bound_host = std::string(addr.substr(1));
  }
  // The port is always the last two bytes.
  reply.bound_port = ReadPort(data.substr(total - 2));
  // need is 0 once the reply is complete.
  return ReplyProgress{std::move(reply), 0};
}

}  // namespace platform::socks5
