/*
 * Tests the blocking SOCKS5 dialer against a scripted loopback proxy that runs on its own thread
 * and serves one connection, and tests the reply parser directly on byte strings. Each dial test
 * builds a `ScriptedProxy`, calls `Dial`, then either exchanges bytes through the returned socket
 * or compares the whole error text. The proxy records the request it read, and that record is read
 * only after `Join()` has waited for its thread. The parser test traces, for growing prefixes, the
 * exact total length `ParseReply` asks for next.
 */
#include "platform/socks5/socks5.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::socks5 {
namespace {

using namespace std::chrono_literals;

// Turns a list of byte values (0 to 255) into a string of those raw bytes, so protocol messages
// can be written byte by byte.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A scripted proxy for one connection on 127.0.0.1: reads the 3-byte greeting, answers
// `method`, reads the request head and its address, then sends `reply` in pieces of `chunk`
// bytes and echoes what follows. It records the request it read.
class ScriptedProxy {
 public:
  // The defaults give a well-behaved proxy: it accepts "no authentication" and replies success
  // with an IPv4 bound address, sent in a single piece.
  struct Script {
    std::string method = Bytes({5, 0});
    std::string reply = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
    std::size_t chunk = 64;
    bool silent = false;  // after the greeting, say nothing until the client leaves
    bool close_after_reply = false;
  };

  // The address is zero-initialised, so its port is 0 and the kernel picks a free port;
  // getsockname then reads that port back. The thread starts last, after `port_` is set.
  explicit ScriptedProxy(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Joins before closing the listener, so the serving thread never uses a closed descriptor.
  ~ScriptedProxy() {
    Join();
    ::close(listener_);
  }
  // Waits for the connection to end. Idempotent.
  void Join() {
    // Shutting the listener down makes an `accept` that is still waiting return, for the case
    // where no client ever connected; `Serve` then returns at once.
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the client sent after the greeting. REQUIRES: Join() has returned.
  const std::string& request() const { return request_; }

 private:
  // Appends exactly `n` bytes to `out`, across as many `recv` calls as it takes. It returns false
  // on end of stream or error, and `out` may then hold a partial read.
  bool ReadN(int fd, std::string& out, std::size_t n) {
    while (n > 0) {
      char buf[256];
      const ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string greeting;
    // Only the exact greeting (version 5, one method, "no authentication") gets an answer.
    // Anything else falls through to the echo loop below.
    if (ReadN(fd, greeting, 3) && greeting == Bytes({5, 1, 0})) {
      ::send(fd, script_.method.data(), script_.method.size(), MSG_NOSIGNAL);
      std::string req;
      // The request is read only when the scripted method accepted no authentication. Its first 5
      // bytes are VER, CMD, RSV, ATYP and the first byte of the address.
      if (script_.method == Bytes({5, 0}) && ReadN(fd, req, 5)) {
        const auto atyp = static_cast<unsigned char>(req[3]);
        // The count is what remains after the 5 bytes already read, including the 2 port bytes.
        // For IPv4, 4 address bytes minus 1 gives 3 + 2. For IPv6, 16 minus 1 gives 15 + 2. For a
        // name, the fifth byte is its length, so "example.org" gives 11 + 2.
        const std::size_t rest = atyp == 1   ? 3 + 2
                                 : atyp == 4 ? 15 + 2
                                             : static_cast<unsigned char>(req[4]) + 2u;
        ReadN(fd, req, rest);
        request_ = req;
        if (!script_.silent) {
          // Each piece is followed by a short pause. This makes it likely the client sees split
          // reads, for example one byte at a time when `chunk` is 1, which exercises its
          // incremental parsing.
          for (std::size_t i = 0; i < script_.reply.size(); i += script_.chunk) {
            const std::string piece = script_.reply.substr(i, script_.chunk);
            ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(2ms);
          }
          // Closing right after the reply, without echoing, simulates a proxy that hangs up; the
          // client must then still report the failure code or "unexpected end of stream".
          if (script_.close_after_reply) {
            ::close(fd);
            return;
          }
        }
      }
    }
    // Echo until the client closes (or, for a silent proxy, just wait for that).
    char buf[256];
    // The loop ends only when the client closes or on error. A silent proxy reads but never
    // answers, so the client waits until its deadline.
    for (;;) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      if (!script_.silent) ::send(fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Written by the serving thread and read by the test only after `Join()`, so the two never touch
  // it at once.
  std::string request_;
};

// Turns a relative timeout into the absolute deadline that `Dial` takes.
Clock::time_point In(Clock::duration d) { return Clock::now() + d; }

TEST(Socks5Dial, ConnectsAndCarriesBytes) {
  struct Case {
    const char* name;
    std::string target;
    std::string want_request;
    std::string reply;
    std::size_t chunk;
  };
  // Ports are sent big-endian: 443 = 1·256 + 0xbb gives bytes 1, 0xbb, and 8080 = 0x1f·256 + 0x90.
  // The names are sent unresolved, with address type 3 and a length byte.
  const std::vector<Case> cases = {
      {"name sent unresolved", "example.org:443",
       Bytes({5, 1, 0, 3, 11}) + "example.org" + Bytes({1, 0xbb}),
       Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), 64},
      {"ipv4 literal", "192.0.2.7:80", Bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 80}),
       Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), 1},
      {"ipv6 literal in brackets", "[2001:db8::1]:8080",
       Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}),
       Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 9}), 3},
      {"bound name reply split per byte", "a.b:1", Bytes({5, 1, 0, 3, 3}) + "a.b" + Bytes({0, 1}),
       Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 1}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only `reply` and `chunk` vary per case; the greeting answer keeps its default.
    ScriptedProxy proxy({.reply = c.reply, .chunk = c.chunk});
    {
      base::Result<Socket> s = Dial(proxy.address(), c.target, In(2s));
      ASSERT_TRUE(s) << s.error().message();
      const Socket conn = std::move(*s);
      ASSERT_EQ(::send(conn.get(), "ping", 4, MSG_NOSIGNAL), 4);
      char buf[4];
      // MSG_WAITALL keeps reading until all 4 echoed bytes arrive, even if they come in several
      // segments.
      ASSERT_EQ(::recv(conn.get(), buf, 4, MSG_WAITALL), 4);
      EXPECT_EQ(std::string(buf, 4), "ping");
    }  // closing the connection ends the proxy's echo loop
    proxy.Join();
    EXPECT_EQ(proxy.request(), c.want_request);
  }
}

// Every error must be the fixed "socks connect tcp PROXY->TARGET: " prefix followed by exactly the
// cause.
TEST(Socks5Dial, ProxyRefusalsAndBrokenReplies) {
  struct Case {
    const char* name;
    ScriptedProxy::Script script;
    std::string want_cause;
  };
  // The short replies, such as `{5, 4}` or `{5, 9, 0, 1}`, show that a nonzero REP is reported
  // before the bound address arrives.
  const std::vector<Case> cases = {
      {"failure code", {.reply = Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}, "connection refused"},
      {"failure code, then close",
       {.reply = Bytes({5, 4}), .close_after_reply = true},
       "host unreachable"},
      {"unknown failure code", {.reply = Bytes({5, 9, 0, 1})}, "unknown reply code 9"},
      {"no acceptable method",
       {.method = Bytes({5, 0xff})},
       "no acceptable authentication methods"},
      {"asks for a password", {.method = Bytes({5, 2})}, "unsupported authentication method 2"},
      {"wrong version", {.method = Bytes({4, 0})}, "unexpected protocol version 4"},
      {"closes mid-reply",
       {.reply = Bytes({5, 0, 0, 1, 127}), .close_after_reply = true},
       "unexpected end of stream"},
      {"bad address type", {.reply = Bytes({5, 0, 0, 9, 0, 0})}, "unknown address type 9 in reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script);
    base::Result<Socket> s = Dial(proxy.address(), "example.org:443", In(2s));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "socks connect tcp " + proxy.address() + "->example.org:443: " + c.want_cause);
  }
}

// The proxy never answers the request, so only the 200 ms deadline can end the dial. The 1500 ms
// bound checks that the dial returns near its deadline and does not hang.
TEST(Socks5Dial, SilentProxyTimesOutAtTheDeadline) {
  ScriptedProxy proxy({.silent = true});
  const auto start = Clock::now();
  base::Result<Socket> s = Dial(proxy.address(), "example.org:443", In(200ms));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "socks connect tcp " + proxy.address() + "->example.org:443: i/o timeout");
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// Binding to port 0 and closing again yields a port that was just free, so the connect should be
// refused rather than time out.
TEST(Socks5Dial, NothingListening) {
  // Bind a port, then close it, so that nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string proxy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  base::Result<Socket> s = Dial(proxy, "example.org:443", In(2s));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "socks connect tcp " + proxy + "->example.org:443: dial tcp " +
                                     proxy + ": connect: connection refused");
}

// The targets are a name of 256 bytes, which is more than one length byte can hold, an empty host,
// a missing port, and a port above 65535.
TEST(Socks5Dial, RefusesBadTargetsBeforeConnecting) {
  const std::string long_name(256, 'a');
  for (const std::string& target : {long_name + ":443", std::string(":443"),
                                    std::string("example.org"), std::string("h:99999")}) {
    SCOPED_TRACE(target);
    // The proxy address is never dialled, so a closed port shows that nothing was sent.
    base::Result<Socket> s = Dial("127.0.0.1:1", target, In(1s));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().find("dial tcp"), std::string::npos) << s.error().message();
  }
}

TEST(Socks5ParseReply, AsksForExactlyWhatIsMissing) {
  struct Case {
    std::string data;
    std::size_t need;  // 0: complete
  };
  const std::string v4 = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
  const std::string name = Bytes({5, 0, 0, 3, 3}) + "abc" + Bytes({0, 80});
  // Traced needs: the fixed head is 4 bytes, so any shorter prefix asks for 4. Once ATYP is 1, the
  // total is 4 + 4 + 2 = 10. For ATYP 3, the length byte must be read first (5), and then 5 + 3 +
  // 2 = 10. For ATYP 4, the total is 4 + 16 + 2 = 22.
  const std::vector<Case> cases = {
      {"", 4},
      {v4.substr(0, 1), 4},
      {v4.substr(0, 3), 4},
      {v4.substr(0, 4), 10},
      {v4.substr(0, 9), 10},
      {v4, 0},
      {name.substr(0, 4), 5},
      {name.substr(0, 5), 10},
      {name, 0},
      {Bytes({5, 0, 0, 3, 0, 0, 0}), 0},  // an empty name is still a well-formed reply
      {Bytes({5, 0, 0, 4}), 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    base::Result<ReplyProgress> p = ParseReply(c.data);
    ASSERT_TRUE(p) << p.error().message();
    if (c.need == 0) {
      EXPECT_TRUE(p->reply.has_value());
    } else {
      EXPECT_FALSE(p->reply.has_value());
      EXPECT_EQ(p->need, c.need);
    }
  }
  base::Result<ReplyProgress> p = ParseReply(v4);
  ASSERT_TRUE(p && p->reply);
  EXPECT_EQ(p->reply->bound_host, "10.0.0.1");
  // The port bytes 0x1f, 0x90 read big-endian give 8080.
  EXPECT_EQ(p->reply->bound_port, 8080);
  p = ParseReply(name);
  ASSERT_TRUE(p && p->reply);
  EXPECT_EQ(p->reply->bound_host, "abc");
  EXPECT_EQ(p->reply->bound_port, 80);

  // The bad inputs are a wrong version, a failure code, address type 2 (which is not defined), and
  // one byte after a complete reply.
  for (const std::string& bad : {Bytes({4}), Bytes({5, 1}), Bytes({5, 0, 0, 2}), v4 + "x"}) {
    EXPECT_FALSE(ParseReply(bad));
  }
}

}  // namespace
}  // namespace platform::socks5
