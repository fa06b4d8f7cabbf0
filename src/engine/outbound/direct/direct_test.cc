/*
 * Tests DirectOutbound on loopback: TCP dials to names and addresses, refusal and deadline errors,
 * lookups that fail or never return, and UDP flows across both address families. FakeDns serves a
 * few fixed names from its own thread, and ResolvConf writes a temporary resolver file naming it.
 * Tests pass both to DirectOutbound through its resolver options, together with the server's port.
 * DialNow runs a single dial on the test's io_context and hands back its result.
 */
#include "engine/outbound/direct/direct.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/udp_echo_server.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine::outbound {
namespace {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Runs the dial on `io` for up to 10 s. A dial still pending after that yields the "dial did not
// finish" error instead of a result.
Result<std::unique_ptr<Stream>> DialNow(net::io_context& io, DirectOutbound& direct,
                                        const Destination& dest) {
  std::optional<Result<std::unique_ptr<Stream>>> out;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { out = co_await direct.Dial(dest); }, net::detached);
  io.run_for(10s);
  // A return from run_for may leave the context stopped; restart lets the same `io` run again for
  // the next dial.
  io.restart();
  if (!out) return Error::Msg("dial did not finish");
  return std::move(*out);
}

TEST(DirectOutboundTest, DialsNamesAndAddresses) {
  net::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  DirectOutbound direct("direct");
  // "localhost" may resolve to ::1 first, where nothing listens; the next address is tried.
  for (const Destination& dest : {Destination::Name("localhost", port),
                                  Destination::Address(net::ip::make_address("127.0.0.1"), port)}) {
    SCOPED_TRACE(dest.ToString());
    Result<std::unique_ptr<Stream>> s = DialNow(io, direct, dest);
    ASSERT_TRUE(s) << s.error().message();
    tcp::socket peer(io);
    // The dial has already completed the handshake, so this blocking accept returns with that
    // queued connection.
    listener.accept(peer);
    (*s)->Close();
  }
}

TEST(DirectOutboundTest, RefusalCarriesItsKind) {
  net::io_context io;
  std::uint16_t dead_port = 0;
  {
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    // Closing the acceptor at the end of this scope frees the port, so nothing listens there and
    // the connect is refused.
    dead_port = a.local_endpoint().port();
  }
  DirectOutbound direct("direct");
  Result<std::unique_ptr<Stream>> refused =
      DialNow(io, direct, Destination::Address(net::ip::make_address("127.0.0.1"), dead_port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrConnectionRefused)) << refused.error().message();
  // rfind at position 0 checks only that the message starts with this prefix; the system's own
  // text follows it.
  EXPECT_EQ(refused.error().message().rfind(
                "dial tcp 127.0.0.1:" + std::to_string(dead_port) + ": connect: ", 0),
            0u)
      << refused.error().message();
}

TEST(DirectOutboundTest, ConnectDeadline) {
  // A listener that never accepts and whose backlog is full drops further handshakes, so a
  // connect to it hangs until the deadline.
  net::io_context io;
  tcp::acceptor full(io, tcp::v4());
  full.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  full.listen(0);
  const tcp::endpoint ep = full.local_endpoint();
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    // Started without waiting: Asio's blocking connect would wait for the handshake itself.
    fillers.emplace_back(io, tcp::v4());
    fillers.back().non_blocking(true);
    (void)::connect(fillers.back().native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
  }
  // The 300 ms deadline must end the dial. The 3 s bound only leaves room for a slow machine.
  DirectOutbound direct("direct", 300ms);
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Stream>> r =
      DialNow(io, direct, Destination::Address(ep.address(), ep.port()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A DNS server on a loopback UDP port: "fast.test" has the address 127.0.0.1 (and no IPv6
// address), "missing.test" does not exist, and every other query is never answered.
class FakeDns {
 public:
  FakeDns() {
    // Binds port 0 on loopback, then reads back the port the system chose.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "fake dns: cannot bind";
    }
    port_ = ntohs(sa.sin_port);
    // The server thread starts last, once fd_ and port_ are set.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDns() {
    stop_ = true;
    // Joining before close keeps Serve from touching a closed descriptor. The 20 ms poll bounds
    // how long the join waits.
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  // Locks because Serve records names on its own thread while tests ask from theirs.
  bool Asked(const std::string& name) const {
    std::lock_guard lock(mu_);
    return asked_.count(name) != 0;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll lets the loop see stop_ without blocking in recvfrom.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::string q(512, '\0');
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // Anything shorter than the 12-byte DNS header is ignored.
      if (n < 12) continue;
      q.resize(static_cast<std::size_t>(n));
      std::string name;
      std::size_t at = 12;
      // Reads length-prefixed labels up to the zero byte and joins them with dots. A label running
      // past the end leaves `at` beyond the packet, and the check below drops the query.
      while (at < q.size() && q[at] != 0) {
        const auto len = static_cast<std::size_t>(static_cast<unsigned char>(q[at]));
        if (!name.empty()) name += '.';
        name += q.substr(at + 1, len);
        at += len + 1;
      }
      // The zero byte and the 4-byte type and class that follow it must all be present.
      if (at + 5 > q.size()) continue;
      const int qtype =
          static_cast<unsigned char>(q[at + 1]) << 8 | static_cast<unsigned char>(q[at + 2]);
      {
        std::lock_guard lock(mu_);
        // Every name is recorded before deciding whether to answer, so blackholed names still show
        // in Asked.
        asked_.insert(name);
      }
      if (name != "fast.test" && name != "missing.test") continue;  // blackholed
      // The reply echoes the header and question, so its id and question count match the query.
      std::string reply = q.substr(0, at + 5);
      reply[2] = static_cast<char>(0x81);  // a response, recursion desired
      reply[3] = static_cast<char>(name == "missing.test" ? 0x83 : 0x80);  // NXDOMAIN or none
      // The answer, authority and additional counts start at zero.
      reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
      // Only type 1 queries for fast.test get the record. Its other queries, such as the IPv6 one,
      // get an empty success.
      if (name == "fast.test" && qtype == 1) {
        reply[7] = 1;  // one answer: 127.0.0.1, 60 s
        reply +=
            std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
      }
      (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     from_len);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::set<std::string> asked_;  // guarded by mu_
  std::thread thread_;
};

// A resolver configuration naming the fake server, whose unanswered queries would take 30 s to
// time out, removed with the test.
class ResolvConf {
 public:
  ResolvConf() {
    // The process id and a shared counter keep paths apart across concurrent test processes and
    // instances.
    path_ = std::filesystem::temp_directory_path() /
            ("veln-resolv-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::ofstream(path_) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  }
  ~ResolvConf() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline std::atomic<int> counter_{0};
  std::filesystem::path path_;
};

// A lookup the DNS server never answers holds up neither dials to addresses, nor names from the
// hosts file, nor other lookups: each dial runs its own lookup.
TEST(DirectOutboundTest, BlackholedLookupDelaysNoOtherDial) {
  FakeDns dns;
  ResolvConf conf;
  net::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  std::vector<tcp::socket> accepted;
  // Re-arms itself after each connection, so every dial below is accepted. Sockets are kept in
  // `accepted` so none is closed early.
  std::function<void()> accept = [&] {
    listener.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      accepted.push_back(std::move(s));
      accept();
    });
  };
  accept();
  // The 60 s deadline outlasts the test, so the stuck dial cannot end by timing out.
  DirectOutbound direct("direct", 60s, {.resolv_conf = conf.path(), .dns_port = dns.port(), .servers = {}, .lookup = {}});

  std::optional<Result<std::unique_ptr<Stream>>> stuck;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        stuck = co_await direct.Dial(Destination::Name("slow.test", port));
      },
      net::detached);
  // Waiting until the server has seen slow.test makes sure its lookup is in flight before the
  // other dials start.
  ASSERT_TRUE(engine::testing::RunUntil(io, [&] { return dns.Asked("slow.test"); }));

  const Destination dests[] = {
      Destination::Address(net::ip::make_address("127.0.0.1"), port),
      Destination::Name("localhost", port),  // from the hosts file
      Destination::Name("fast.test", port),  // from the DNS server, past the stuck query
  };
  std::vector<std::optional<Result<std::unique_ptr<Stream>>>> results(std::size(dests));
  for (std::size_t i = 0; i < std::size(dests); ++i) {
    net::co_spawn(
        io, [&, i]() -> net::awaitable<void> { results[i] = co_await direct.Dial(dests[i]); },
        net::detached);
  }
  // All three dials must finish while `stuck` is still pending, showing that none waited on the
  // blackholed query.
  ASSERT_TRUE(engine::testing::RunUntil(io, [&] {
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
  }));
  for (std::size_t i = 0; i < std::size(dests); ++i) {
    SCOPED_TRACE(dests[i].ToString());
    ASSERT_TRUE(*results[i]) << results[i]->error().message();
    (**results[i])->Close();
  }
  EXPECT_FALSE(stuck.has_value());
  // The hosts-file name and the literal address never reached the DNS server.
  EXPECT_FALSE(dns.Asked("localhost"));
  EXPECT_FALSE(dns.Asked("127.0.0.1"));
}

// The dial's deadline covers the lookup; a name that does not exist fails as unreachable.
TEST(DirectOutboundTest, LookupFailures) {
  FakeDns dns;
  ResolvConf conf;
  net::io_context io;
  DirectOutbound direct("direct", 300ms, {.resolv_conf = conf.path(), .dns_port = dns.port(), .servers = {}, .lookup = {}});

  // slow.test is never answered, so the 300 ms deadline ends the dial. The message says "connect"
  // because Dial runs lookup and connect together under that label.
  Result<std::unique_ptr<Stream>> slow = DialNow(io, direct, Destination::Name("slow.test", 80));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrTimeout)) << slow.error().message();
  EXPECT_EQ(slow.error().message(), "dial tcp slow.test:80: connect: i/o timeout");

  // missing.test gets an NXDOMAIN answer at once, reported as host unreachable with the lookup's
  // own prefix.
  Result<std::unique_ptr<Stream>> missing =
      DialNow(io, direct, Destination::Name("missing.test", 80));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrHostUnreachable)) << missing.error().message();
  EXPECT_EQ(missing.error().message().rfind("dial tcp missing.test:80: lookup missing.test: ", 0),
            0u)
      << missing.error().message();
}

TEST(DirectOutboundTest, UdpFlowReachesNamesAndAddressesAndDropsOnlyBadPackets) {
  testing::UdpEchoServer echo;
  testing::UdpEchoServer echo6("::1");
  FakeDns dns;
  ResolvConf conf;
  net::io_context io;
  DirectOutbound direct("direct", 300ms, {.resolv_conf = conf.path(), .dns_port = dns.port(), .servers = {}, .lookup = {}});
  const Destination by_ip = Destination::Address(net::ip::make_address("127.0.0.1"), echo.port());
  const Destination by_name = Destination::Name("fast.test", echo.port());
  // A flow opened for an IPv4 destination reaches IPv6 ones as well, and the other way round.
  const Destination by_ip6 = Destination::Address(net::ip::make_address("::1"), echo6.port());
  // Each pass opens a new flow whose first destination is a name, an IPv4 address or an IPv6
  // address, then sends to all four targets on that one flow.
  for (const Destination& first : {by_name, by_ip, by_ip6}) {
    SCOPED_TRACE(first.ToString());
    // Built outside the coroutine: g++ 12 miscompiles braced lists inside them.
    const std::vector<Destination> targets = {first, by_ip, by_name, by_ip6};
    auto done = testing::RunCo(io, [&]() -> net::awaitable<Result<void>> {
      Result<std::unique_ptr<PacketConn>> flow = co_await direct.ListenPacket(first);
      if (!flow) co_return flow.error();
      std::string buf(kMaxPacketSize, '\0');
      // A name that does not resolve costs its packet only.
      Result<void> lost = co_await (*flow)->WritePacket(net::buffer(std::string("x")),
                                                        Destination::Name("missing.test", 9));
      // The failed write must carry ErrPacketDropped and leave the flow usable for the writes
      // below.
      EXPECT_TRUE(!lost && lost.error().Is(ErrPacketDropped));
      for (const Destination& to : targets) {
        const std::string payload = "ping " + to.ToString();
        // Each write is followed by its echo read, so each answer matches the payload just sent.
        if (auto w = co_await (*flow)->WritePacket(net::buffer(payload), to); !w) {
          co_return w.error();
        }
        Result<ReceivedPacket> got = co_await (*flow)->ReadPacket(net::buffer(buf));
        if (!got) co_return got.error();
        EXPECT_EQ(buf.substr(0, got->size), payload);
        EXPECT_EQ(got->from, to == by_ip6 ? by_ip6 : by_ip);
      }
      (*flow)->Close();
      co_return Result<void>{};
    }());
    // An empty `done` means the coroutine never finished.
    ASSERT_TRUE(done && *done) << (done ? done->error().message() : "stuck");
  }

  // ListenPacket itself fails when the flow's first name cannot be resolved. The error carries the
  // listen prefix and the lookup's kind.
  auto missing = testing::RunCo(io, direct.ListenPacket(Destination::Name("missing.test", 53)));
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_TRUE(missing->error().Is(ErrHostUnreachable)) << missing->error().message();
  EXPECT_EQ(missing->error().message().rfind("listen udp for missing.test:53: ", 0), 0u);
}

}  // namespace
}  // namespace engine::outbound
