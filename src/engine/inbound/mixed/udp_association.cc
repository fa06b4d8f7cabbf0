// SOCKS5 UDP ASSOCIATE: a UDP socket per association on the local address of the client's
// connection, returned in the reply. Datagrams are taken only from the client's IP address (the
// connection's peer) and, once its first datagram has shown it, its port; a fragment (FRAG other
// than 0) or a malformed header drops that datagram. Each destination the client names is routed
// as a UDP flow of its own; answers go back to the client with the header naming their source.
// The association ends when the client's connection ends, or after the idle timeout without a
// datagram either way.
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/core/idle.h"
#include "engine/core/packet.h"
#include "engine/core/tcp_stream.h"
#include "engine/inbound/mixed/session_internal.h"
#include "engine/inbound/mixed/socks_udp.h"

namespace engine::inbound::internal {
namespace {

using udp = net::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kRepSucceeded = 0x00;
constexpr std::uint8_t kRepGeneralFailure = 0x01;
// A destination whose flow could not be opened is not tried again for this long, so a client
// that keeps sending to it does not open a node connection per datagram.
constexpr std::chrono::seconds kRetryFailedFlowAfter{5};

net::ip::address Unmapped(const net::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

// Shared by the association's loops and each flow's answer loop, which may end a little later.
struct Association {
  explicit Association(udp::socket s) : socket(std::move(s)) {}

  udp::socket socket;
  net::ip::address client_ip;
  std::optional<udp::endpoint> client;  // known from the first accepted datagram
  Clock::time_point last_activity = Clock::now();
  // Open flows by destination; failed ones remember when they failed.
  std::map<std::string, std::shared_ptr<PacketConn>> flows;
  std::map<std::string, Clock::time_point> failed;
  bool ended = false;

  void End() {
    ended = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    for (auto& [key, flow] : flows) flow->Close();
    flows.clear();
  }
};

// Answers of one flow back to the client, until the flow ends.
net::awaitable<void> Answers(std::shared_ptr<Association> a, std::string key,
                             std::shared_ptr<PacketConn> flow) {
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxPacketSize);
  for (;;) {
    Result<ReceivedPacket> packet =
        co_await flow->ReadPacket(net::buffer(buf.get(), kMaxPacketSize));
    if (!packet || a->ended || !a->client) break;
    a->last_activity = Clock::now();
    Result<std::string> datagram = Socks5UdpHeaderFor(packet->from);
    if (!datagram) continue;
    datagram->append(buf.get(), packet->size);
    auto [ec, n] =
        co_await a->socket.async_send_to(net::buffer(*datagram), *a->client, kAwaitResult);
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) break;
  }
  flow->Close();
  if (auto it = a->flows.find(key); it != a->flows.end() && it->second == flow) a->flows.erase(it);
}

// Takes the client's datagrams and sends each through the flow of its destination.
net::awaitable<void> Upload(Session& s, std::shared_ptr<Association> a) {
  const ConnectPacketFunc& connect = s.options().connect_packet;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPacketSize);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await a->socket.async_receive_from(net::buffer(buf.get(), kMaxPacketSize),
                                                         from, kAwaitResult);
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
    if (ec) continue;  // an ICMP error for an earlier answer, say
    if (Unmapped(from.address()) != a->client_ip) continue;
    if (a->client && from.port() != a->client->port()) continue;
    Result<Socks5UdpHeader> header = ParseSocks5UdpHeader({buf.get(), n});
    if (!header || header->frag != 0) continue;
    a->client = from;
    a->last_activity = Clock::now();

    const std::string key = header->destination.ToString();
    std::shared_ptr<PacketConn> flow;
    if (auto it = a->flows.find(key); it != a->flows.end()) {
      flow = it->second;
    } else {
      if (a->flows.size() >= s.options().max_udp_flows) continue;
      if (auto f = a->failed.find(key); f != a->failed.end()) {
        if (Clock::now() - f->second < kRetryFailedFlowAfter) continue;
        a->failed.erase(f);
      }
      Metadata meta = s.meta();
      meta.network = "udp";
      meta.destination = header->destination;
      Result<std::unique_ptr<PacketConn>> opened = co_await connect(
          meta, std::span<const std::uint8_t>(buf.get() + header->size, n - header->size));
      if (a->ended) co_return;
      if (!opened) {
        // Bounded like the flows: the oldest failures are forgotten first.
        if (a->failed.size() >= s.options().max_udp_flows) a->failed.erase(a->failed.begin());
        a->failed[key] = Clock::now();
        continue;
      }
      flow = std::shared_ptr<PacketConn>(std::move(*opened));
      a->flows[key] = flow;
      net::co_spawn(co_await net::this_coro::executor, Answers(a, key, flow), net::detached);
    }
    const std::span<const std::uint8_t> payload(buf.get() + header->size, n - header->size);
    Result<void> sent = co_await flow->WritePacket(net::buffer(payload.data(), payload.size()),
                                                   header->destination);
    if (!sent && !sent.error().Is(ErrPacketDropped)) {
      flow->Close();
      a->flows.erase(key);
    }
  }
}

// Completes when the client's connection ends; anything it sends meanwhile is ignored.
net::awaitable<void> ControlConnection(Session& s) {
  char buf[256];
  for (;;) {
    Result<std::size_t> n = co_await s.client().ReadSome(net::buffer(buf));
    if (!n || *n == 0) co_return;
  }
}

}  // namespace

net::awaitable<void> ServeUdpAssociation(Session& s) {
  using namespace net::experimental::awaitable_operators;
  const SessionState& state = s.state();
  const net::ip::address local_ip =
      state.local.address().is_unspecified() && state.local.port() == 0
          ? s.options().listen.address()
          : state.local.address();
  udp::socket socket(co_await net::this_coro::executor);
  boost::system::error_code ec;
  socket.open(local_ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(local_ip, 0), ec);
  const udp::endpoint bound = ec ? udp::endpoint() : socket.local_endpoint(ec);
  if (ec) {
    (void)co_await s.Send(Socks5Reply(kRepGeneralFailure, local_ip, 0));
    co_return;
  }
  auto a = std::make_shared<Association>(std::move(socket));
  a->client_ip = Unmapped(s.meta().source.address());
  if (Result<void> sent =
          co_await s.Send(Socks5Reply(kRepSucceeded, bound.address(), bound.port()));
      !sent) {
    a->End();
    co_return;
  }
  co_await (Upload(s, a) || ControlConnection(s) ||
            UntilIdle(a->last_activity, s.options().idle_timeout));
  a->End();
}

}  // namespace engine::inbound::internal
