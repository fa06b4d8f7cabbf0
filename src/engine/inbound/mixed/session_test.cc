#include "engine/inbound/mixed/session.h"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/scripted_stream.h"

namespace engine::inbound {
namespace {

using engine::testing::ScriptedStream;
using namespace std::string_literals;

// Forwards to a ScriptedStream the test keeps, so what the session wrote stays inspectable.
class Borrowed final : public Stream {
 public:
  explicit Borrowed(Stream& s) : s_(s) {}
  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer b) override {
    return s_.ReadSome(b);
  }
  net::awaitable<Result<std::size_t>> Write(net::const_buffer b) override { return s_.Write(b); }
  net::awaitable<Result<void>> ShutdownWrite() override { return s_.ShutdownWrite(); }
  void Close() override { s_.Close(); }

 private:
  Stream& s_;
};

// Runs one session over a scripted client. Each dial gets a scripted remote that answers
// `remote_script`, unless `dial_error` is set.
struct Harness {
  std::vector<std::string> remote_script;
  std::optional<Error> dial_error;

  std::vector<Metadata> dials;
  std::vector<std::unique_ptr<ScriptedStream>> remotes;
  std::string client_got;
  bool client_closed = false;

  void Run(std::vector<std::string> client_chunks) {
    net::io_context io;
    ScriptedStream client(std::move(client_chunks));
    ConnectFunc connect =
        [this](const Metadata& meta, PeekFunc) -> net::awaitable<Result<std::unique_ptr<Stream>>> {
      dials.push_back(meta);
      if (dial_error) co_return *dial_error;
      remotes.push_back(std::make_unique<ScriptedStream>(remote_script));
      co_return std::make_unique<Borrowed>(*remotes.back());
    };
    MixedOptions options;
    SessionState state;
    Metadata meta;
    meta.inbound_tag = "socks-in";
    net::co_spawn(io,
                  ServeSession(std::make_unique<Borrowed>(client), meta, connect, options, state),
                  net::detached);
    io.run_for(std::chrono::seconds(10));
    client_got = client.written();
    client_closed = client.closed();
  }
  // The concatenated bytes written to every remote.
  std::string RemoteGot() const {
    std::string all;
    for (const auto& r : remotes) all += r->written();
    return all;
  }
};

const std::string kSocks5Ok = "\x05\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
std::string Socks5Fail(char rep) { return "\x05\x00"s + "\x05"s + rep + "\x00\x01\0\0\0\0\0\0"s; }
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

struct MalformedCase {
  const char* name;
  std::string request;
  std::string reply;
};

// Every malformed request gets its dialect's error reply, nothing is dialled, and the connection
// is closed, whether the request arrives whole or one byte at a time.
TEST(SessionTest, MalformedRequestsGetTheirErrorReply) {
  const std::string greeting = "\x05\x01\x00"s;
  const std::vector<MalformedCase> cases = {
      {"socks5 no acceptable method", "\x05\x02\x01\x02"s, "\x05\xFF"s},
      {"socks5 zero methods", "\x05\x00"s, "\x05\xFF"s},
      {"socks5 bad request version", greeting + "\x04\x01\x00\x01\x01\x02\x03\x04\x00\x50"s,
       Socks5Fail('\x01')},
      {"socks5 bind", greeting + "\x05\x02\x00\x01\x01\x02\x03\x04\x00\x50"s, Socks5Fail('\x07')},
      {"socks5 udp associate", greeting + "\x05\x03\x00\x01\0\0\0\0\0\0"s, Socks5Fail('\x07')},
      {"socks5 unknown command", greeting + "\x05\x09\x00\x03\x01x\x00\x50"s, Socks5Fail('\x07')},
      {"socks5 unknown address type", greeting + "\x05\x01\x00\x05\x01\x02\x03\x04\x00\x50"s,
       Socks5Fail('\x08')},
      {"socks5 empty domain", greeting + "\x05\x01\x00\x03\x00\x00\x50"s, Socks5Fail('\x01')},
      {"socks5 truncated request", greeting + "\x05\x01\x00\x03\x09"s + "exam"s, "\x05\x00"s},
      {"socks4 bind", "\x04\x02\x00\x50\x01\x02\x03\x04user\0"s, "\0\x5b\0\0\0\0\0\0"s},
      {"socks4a empty name", "\x04\x01\x00\x50\x00\x00\x00\x01\0\0"s, "\0\x5b\0\0\0\0\0\0"s},
      {"socks4 endless user id", "\x04\x01\x00\x50\x01\x02\x03\x04"s + std::string(1100, 'u'),
       "\0\x5b\0\0\0\0\0\0"s},
      {"socks4 truncated", "\x04\x01\x00"s, ""},
      {"http garbage", "GARBAGE\r\n\r\n", kBadRequest},
      {"http bad header", "GET http://a/ HTTP/1.1\r\nNo colon here\r\n\r\n", kBadRequest},
      {"http origin form", "GET /path HTTP/1.1\r\nHost: example.com\r\n\r\n", kBadRequest},
      {"http https scheme", "GET https://example.com/ HTTP/1.1\r\n\r\n", kBadRequest},
      {"http user info", "GET http://u:p@example.com/ HTTP/1.1\r\n\r\n", kBadRequest},
      {"http bad port", "GET http://example.com:99999/ HTTP/1.1\r\n\r\n", kBadRequest},
      {"connect without port", "CONNECT example.com HTTP/1.1\r\n\r\n", kBadRequest},
      {"connect zero port", "CONNECT example.com:0 HTTP/1.1\r\n\r\n", kBadRequest},
      {"connect open bracket", "CONNECT [::1:443 HTTP/1.1\r\n\r\n", kBadRequest},
      {"connect space in host", "CONNECT a%20b:443 HTTP/1.1\r\n\r\n", kBadRequest},
      {"http head too large",
       "GET http://a/ HTTP/1.1\r\nX: " + std::string(70 * 1024, 'x') + "\r\n\r\n", kBadRequest},
      {"http truncated head", "GET http://a/ HTTP/1.1\r\nHost: a\r\n", ""},
  };
  for (const MalformedCase& c : cases) {
    for (std::size_t split : {c.request.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
      Harness h;
      h.Run(ScriptedStream::Split(c.request, split));
      EXPECT_EQ(h.client_got, c.reply);
      EXPECT_TRUE(h.dials.empty());
      EXPECT_TRUE(h.client_closed);
    }
  }
}

struct TunnelCase {
  const char* name;
  std::string request;  // followed by "ping" from the client
  std::string destination;
  std::string reply;  // before the remote's "pong"
};

// Tunnel requests route their destination (names stay names), answer after the dial, forward
// bytes pipelined behind the request, and relay both ways.
TEST(SessionTest, TunnelRequestsRouteAndRelay) {
  const std::string greeting = "\x05\x01\x00"s;
  const std::string http_ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::vector<TunnelCase> cases = {
      {"socks5 ipv4", greeting + "\x05\x01\x00\x01\xc0\x00\x02\x01\x01\xbb"s, "192.0.2.1:443",
       kSocks5Ok},
      {"socks5 ipv6",
       greeting + "\x05\x01\x00\x04\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x00\x50"s,
       "[2001:db8::1]:80", kSocks5Ok},
      {"socks5 domain", "\x05\x02\x02\x00"s + "\x05\x01\x00\x03\x0b"s + "example.org\x00\x50"s,
       "example.org:80", kSocks5Ok},
      {"socks4", "\x04\x01\x00\x50\xc0\x00\x02\x01user\0"s, "192.0.2.1:80", "\0\x5a\0\0\0\0\0\0"s},
      {"socks4a", "\x04\x01\x01\xbb\x00\x00\x00\x07\0example.org\0"s, "example.org:443",
       "\0\x5a\0\0\0\0\0\0"s},
      {"http connect", "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n",
       "example.org:443", http_ok},
      {"http connect ipv6", "CONNECT [2001:db8::2]:8443 HTTP/1.1\r\n\r\n", "[2001:db8::2]:8443",
       http_ok},
      {"http/1.0 connect", "CONNECT 192.0.2.9:22 HTTP/1.0\r\n\r\n", "192.0.2.9:22",
       "HTTP/1.0 200 Connection established\r\n\r\n"},
  };
  for (const TunnelCase& c : cases) {
    for (std::size_t split : {c.request.size() + 4, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
      Harness h;
      h.remote_script = {"po", "ng"};
      h.Run(ScriptedStream::Split(c.request + "ping", split));
      ASSERT_EQ(h.dials.size(), 1u);
      EXPECT_EQ(h.dials[0].destination.ToString(), c.destination);
      EXPECT_EQ(h.dials[0].inbound_tag, "socks-in");
      EXPECT_EQ(h.client_got, c.reply + "pong");
      EXPECT_EQ(h.RemoteGot(), "ping");
      EXPECT_TRUE(h.remotes[0]->shut_down());
      EXPECT_TRUE(h.client_closed);
    }
  }
}

// A failed dial is told to the client in its dialect, with the cause's code.
TEST(SessionTest, DialFailuresGetTheMatchingReply) {
  const std::string socks5 = "\x05\x01\x00"s + "\x05\x01\x00\x03\x01x\x00\x50"s;
  const std::string connect = "CONNECT x:80 HTTP/1.1\r\n\r\n";
  const std::string bad_gateway =
      "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string gateway_timeout =
      "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const base::ErrorKind* kind;
    std::string request, reply;
  };
  const std::vector<Case> cases = {
      {&ErrConnectionRefused, socks5, Socks5Fail('\x05')},
      {&ErrHostUnreachable, socks5, Socks5Fail('\x04')},
      {&ErrNetworkUnreachable, socks5, Socks5Fail('\x03')},
      {&ErrNotAllowed, socks5, Socks5Fail('\x02')},
      {&ErrTimeout, socks5, Socks5Fail('\x06')},
      {&ErrIo, socks5, Socks5Fail('\x01')},
      {&ErrConnectionRefused, "\x04\x01\x00\x50\x01\x02\x03\x04\0"s, "\0\x5b\0\0\0\0\0\0"s},
      {&ErrConnectionRefused, connect, bad_gateway},
      {&ErrTimeout, connect, gateway_timeout},
      {&ErrHostUnreachable, "GET http://x/ HTTP/1.1\r\n\r\n", bad_gateway},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind->text) + " " + c.request);
    Harness h;
    h.dial_error = Error(*c.kind).Wrap("dial tcp x:80");
    h.Run({c.request});
    EXPECT_EQ(h.client_got, c.reply);
    EXPECT_TRUE(h.client_closed);
  }
}

// An absolute-form request goes out in origin form without the hop-by-hop headers, the body in
// its own framing; the response comes back without hop-by-hop headers. A kept-alive client's
// second request to the same origin reuses the outbound connection.
TEST(SessionTest, ForwardsPlainRequestsInOriginForm) {
  const std::string requests =
      "POST http://example.com:8080/p?q=1 HTTP/1.1\r\n"
      "Host: wrong.example\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic eDp5\r\n"
      "Connection: X-Drop\r\n"
      "X-Drop: 1\r\n"
      "Keep-Alive: timeout=5\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Accept: */*\r\n"
      "\r\n"
      "3\r\nabc\r\n0\r\n\r\n"
      "GET http://example.com:8080 HTTP/1.1\r\n"
      "\r\n";
  const std::string responses =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nKeep-Alive: timeout=5\r\n\r\nhello"
      "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n";
  for (std::size_t split : {requests.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(split);
    Harness h;
    h.remote_script = ScriptedStream::Split(responses, split);
    h.Run(ScriptedStream::Split(requests, split));
    ASSERT_EQ(h.dials.size(), 1u);
    EXPECT_EQ(h.dials[0].destination.ToString(), "example.com:8080");
    EXPECT_EQ(h.RemoteGot(),
              "POST /p?q=1 HTTP/1.1\r\n"
              "Transfer-Encoding: chunked\r\n"
              "Accept: */*\r\n"
              "Host: example.com:8080\r\n"
              "\r\n"
              "3\r\nabc\r\n0\r\n\r\n"
              "GET / HTTP/1.1\r\n"
              "Host: example.com:8080\r\n"
              "\r\n");
    EXPECT_EQ(h.client_got,
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
              "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n");
    EXPECT_TRUE(h.client_closed);
  }
}

// Chunked bodies that are only the last chunk, fed one byte at a time, in both directions.
TEST(SessionTest, EmptyChunkedBodiesOneByteAtATime) {
  const std::string request =
      "POST http://a.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  Harness h;
  h.remote_script = ScriptedStream::Split(response, 1);
  h.Run(ScriptedStream::Split(request, 1));
  EXPECT_EQ(h.RemoteGot(),
            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: a.example\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(h.client_got, response);

  // A final chunk with a trailer field that never ends is refused, not a crash. The origin's
  // answer may come back meanwhile (the response is relayed while the body goes up), but the
  // connection ends there.
  Harness bad;
  bad.remote_script = {response};
  bad.Run(ScriptedStream::Split(
      "POST http://a.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\na\xff\x04\n"s, 1));
  EXPECT_TRUE(bad.client_got.empty() || bad.client_got == response) << bad.client_got;
  EXPECT_TRUE(bad.client_closed);
}

// A request that asks to close gets "Connection: close" and no second request is served; a
// response to HEAD carries no body even with a Content-Length.
TEST(SessionTest, ClosingRequestsAndHeadResponses) {
  Harness h;
  h.remote_script = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"};
  h.Run(
      {"HEAD http://a.example/ HTTP/1.1\r\nConnection: close\r\n\r\n"
       "GET http://a.example/again HTTP/1.1\r\n\r\n"});
  ASSERT_EQ(h.dials.size(), 1u);
  EXPECT_EQ(h.RemoteGot(), "HEAD / HTTP/1.1\r\nHost: a.example\r\n\r\n");
  EXPECT_EQ(h.client_got, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
}

// A response whose body ends with the origin's close ends the client connection too.
TEST(SessionTest, CloseDelimitedResponseEndsTheClientConnection) {
  Harness h;
  h.remote_script = {"HTTP/1.0 200 OK\r\n\r\nall of ", "it"};
  h.Run({"GET http://a.example/ HTTP/1.1\r\n\r\n", "GET http://a.example/ HTTP/1.1\r\n\r\n"});
  ASSERT_EQ(h.dials.size(), 1u);
  EXPECT_EQ(h.client_got, "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nall of it");
}

}  // namespace
}  // namespace engine::inbound
