/*
 * Tests LibraryDriver against a real engine on loopback: it starts, answers SOCKS5, stops and
 * starts again, and failures name their step. SelectedTag is checked for an auto group and for a
 * plain default outbound. Port supplies ports the system chose, and SocksAnswers probes the
 * engine's mixed inbound. Document builds each configuration from JSON text.
 */
#include "embed/library.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace embed {
namespace {

namespace json = platform::json;

// A loopback TCP socket bound to a port the system chose; listening when asked to.
class Port {
 public:
  // Binding to port 0 lets the system choose a port; getsockname then reads back which one.
  explicit Port(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Port() { Release(); }
  // Closing frees the port, so the engine can bind it next; the destructor calls this again
  // harmlessly.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// True when 127.0.0.1:port speaks SOCKS5: the greeting is answered with "no authentication" and
// a CONNECT to a closed loopback port gets a reply.
bool SocksAnswers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Caps each receive at 5 seconds, so a listener that accepts but never replies fails the probe
  // instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Greeting, then CONNECT 127.0.0.1:1.
  const char request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 1};
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request;
  char reply[4] = {};
  // MSG_WAITALL waits for all 4 bytes, so a short first read cannot fail the check.
  ok = ok && ::recv(fd, reply, 4, MSG_WAITALL) == 4 && reply[0] == 5 && reply[1] == 0 &&
       reply[2] == 5;
  ::close(fd);
  return ok;
}

json::Value Document(std::uint16_t port, std::string_view outbounds_json,
                     std::string_view route_json = "{}") {
  const std::string text = R"({"log": {"level": "error"}, "inbounds": [{"type": "mixed",
      "tag": "socks-in", "listen": "127.0.0.1", "listen_port": )" +
                           std::to_string(port) + R"(}], "outbounds": )" +
                           std::string(outbounds_json) + R"(, "route": )" +
                           std::string(route_json) + "}";
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? *doc : json::Value();
}

constexpr std::string_view kDirect = R"([{"type": "direct", "tag": "direct"}])";

TEST(LibraryDriver, StartsStopsAndStartsAgain) {
  // The port is only learned here and released at once, so the driver's inbound can bind a known
  // free port.
  Port free_port(false);
  const std::uint16_t port = free_port.port();
  free_port.Release();
  LibraryDriver driver(Document(port, kDirect));
  EXPECT_EQ(driver.SelectedTag(), "");
  // Two rounds show that Start after Stop builds a fresh instance from the same document.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(driver.Start());
    EXPECT_TRUE(SocksAnswers(port));
    EXPECT_EQ(driver.SelectedTag(), "direct");
    EXPECT_TRUE(driver.Stop());
    EXPECT_FALSE(SocksAnswers(port));  // the listener is closed when Stop returns
    EXPECT_TRUE(driver.Stop());        // a second Stop does nothing
    EXPECT_EQ(driver.SelectedTag(), "");
  }
}

TEST(LibraryDriver, ErrorsNameTheFailingStepAndKeepNoInstance) {
  // A listening socket holds the port, so the engine's inbound fails to bind when it starts.
  Port busy(true);  // the proxy port is in use
  struct Case {
    const char* name;
    json::Value doc;
    std::string prefix;
    std::string contains;
  };
  // An empty `contains` always matches, since find("") returns 0, so the create case checks only
  // the prefix.
  const Case cases[] = {
      {"parse", Document(0, R"([{"type": "vmes", "tag": "x"}])"),
       "parse config: ", "unknown outbound type"},
      {"start", Document(busy.port(), kDirect), "start engine: ", "already in use"},
      {"create", Document(0, kDirect, R"({"rules": [{"ip_cidr": ["not a prefix"],
          "action": "route", "outbound": "direct"}]})"),
       "create engine: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryDriver driver(c.doc);
    base::Result<> r = driver.Start();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << r.error().message();
    EXPECT_EQ(driver.SelectedTag(), "");
    EXPECT_TRUE(driver.Stop());
  }
}

TEST(LibraryDriver, SelectedTagPrefersTheAutoGroup) {
  // Probes go to a closed loopback port: no member gets a result, so the group keeps its first.
  Port closed(false);
  const std::string probe = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  closed.Release();
  const std::string with_auto = R"([{"type": "direct", "tag": "node-0"},
      {"type": "direct", "tag": "node-1"},
      {"type": "urltest", "tag": "auto", "outbounds": ["node-1", "node-0"], "url": ")" +
                                probe + R"("}])";
  // "node-1" is listed first in the group while the route's final is "node-0", so getting "node-1"
  // shows the auto group wins over the default outbound.
  LibraryDriver grouped(Document(0, with_auto, R"({"final": "node-0"})"));
  ASSERT_TRUE(grouped.Start());
  EXPECT_EQ(grouped.SelectedTag(), "node-1");
  EXPECT_TRUE(grouped.Stop());

  // Without an auto group, SelectedTag falls back to the default outbound, here the route's final
  // "node-1".
  LibraryDriver plain(Document(0, R"([{"type": "direct", "tag": "node-0"},
      {"type": "direct", "tag": "node-1"}])",
                               R"({"final": "node-1"})"));
  ASSERT_TRUE(plain.Start());
  EXPECT_EQ(plain.SelectedTag(), "node-1");
  EXPECT_TRUE(plain.Stop());
}

TEST(LibraryDriver, FactoryMakesADriverOverTheDocument) {
  std::unique_ptr<clientflow::Driver> driver = NewLibraryDriver(Document(0, kDirect));
  ASSERT_NE(driver, nullptr);
  EXPECT_TRUE(driver->Start());
  EXPECT_TRUE(driver->Stop());
}

}  // namespace
}  // namespace embed
