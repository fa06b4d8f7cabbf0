#include "engine/inbound/tun/tun_inbound.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/scope_exit.h"
#include "engine/core/packet_relay.h"
#include "engine/core/relay.h"
#include "engine/core/tcp_stream.h"
#include "engine/core/timeout.h"
#include "engine/inbound/tun/auto_route.h"
#include "engine/inbound/tun/device.h"
#include "engine/inbound/tun/nat.h"
#include "engine/inbound/tun/packet.h"
#include "engine/inbound/tun/peek_stream.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine::inbound {

using tun::TcpFlow;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kDefaultMtu = 65535;
// Packets read from the device per readiness wake-up before other work on the strand gets a
// turn.
constexpr int kReadBatch = 64;
// How often the translation table drops entries past their time.
constexpr std::chrono::seconds kExpireEvery{5};
// UDP flows open at once; packets opening more are dropped.
constexpr std::size_t kMaxUdpFlows = 4096;
// Packets and bytes of one UDP flow waiting for its outbound; more are dropped, as a full socket
// would. About 100 ms of a 10k-packet-a-second stream, for the outbound's turns on a busy machine.
constexpr std::size_t kMaxQueuedPackets = 1024;
constexpr std::size_t kMaxQueuedBytes = 1 << 20;
// How long a UDP flow whose outbound could not be opened keeps dropping its packets before the
// next packet tries again.
constexpr std::chrono::seconds kFailedFlowHold{5};

// The tunnel's peer: an address of `p` that is neither the interface's own nor, where the prefix
// has them, its network or broadcast address. Nothing for a single-address prefix.
std::optional<net::ip::address> PeerAddress(const option::Prefix& p) {
  if (p.address.is_v4()) {
    if (p.bits >= 32) return std::nullopt;
    const std::uint32_t own = p.address.to_v4().to_uint();
    const std::uint32_t mask = p.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - p.bits);
    const std::uint64_t size = std::uint64_t{1} << (32 - p.bits);
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(size, 64); ++i) {
      if (p.bits <= 30 && (i == 0 || i == size - 1)) continue;
      const std::uint32_t cand = (own & mask) + static_cast<std::uint32_t>(i);
      if (cand != own) return net::ip::address_v4(cand);
    }
    return std::nullopt;
  }
  if (p.bits >= 128) return std::nullopt;
  auto bytes = p.address.to_v6().to_bytes();
  const auto own = bytes;
  for (int b = 0; b < 16; ++b) {
    const int keep = std::clamp(p.bits - 8 * b, 0, 8);
    bytes[static_cast<std::size_t>(b)] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  const int host_bits = 128 - p.bits;
  const int tries = host_bits >= 6 ? 64 : 1 << host_bits;
  for (int i = 0; i < tries; ++i) {
    // The all-zero host part is the subnet's router anycast address.
    if (i == 0 && p.bits <= 126) continue;
    auto cand = bytes;
    cand[15] = static_cast<std::uint8_t>(cand[15] | i);
    if (cand != own) return net::ip::address_v6(cand);
  }
  return std::nullopt;
}

struct Family {
  bool enabled = false;
  net::ip::address own;
  net::ip::address peer;
  std::uint16_t listen_port = 0;
};

struct UdpKey {
  net::ip::address src;
  std::uint16_t src_port;
  net::ip::address dst;
  std::uint16_t dst_port;
  friend bool operator<(const UdpKey& a, const UdpKey& b) {
    return std::tie(a.src, a.src_port, a.dst, a.dst_port) <
           std::tie(b.src, b.src_port, b.dst, b.dst_port);
  }
};

class UdpFlow;

}  // namespace

struct TunInbound::Shared {
  Shared(net::any_io_executor ex, TunInboundOptions opts, TunConnectFunc tcp_fn,
         TunConnectPacketFunc udp_fn, log::Scope scope)
      : executor(ex),
        packet_strand(net::make_strand(ex)),
        device(packet_strand),
        options(std::move(opts)),
        connect(std::move(tcp_fn)),
        connect_packet(std::move(udp_fn)),
        log(std::move(scope)) {}

  // Writes one packet to the device, its virtio-net header first when the device has them (see
  // `vnet`); a packet the device refuses is dropped.
  void Write(std::span<const std::uint8_t> packet) {
    std::shared_lock lock(fd_mu);
    if (fd < 0) return;
    (void)::write(fd, packet.data(), packet.size());
  }

  net::any_io_executor executor;
  // The packet loop and every UDP flow run here, so the flow table needs no lock.
  net::strand<net::any_io_executor> packet_strand;
  net::posix::stream_descriptor device;  // waited on only, on packet_strand
  const TunInboundOptions options;
  const TunConnectFunc connect;
  const TunConnectPacketFunc connect_packet;
  const log::Scope log;
  std::string name;
  // The size of the virtio-net header before each packet read or written: 0 when the device has
  // none (its kernel refused the offloads).
  std::size_t vnet = 0;
  Family v4;
  Family v6;
  tun::TcpNat nat;
  std::optional<tun::AutoRoute> route;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // each used on its own strand

  // Guards fd against writes racing Close: writers hold it shared, Close exclusively.
  std::shared_mutex fd_mu;
  int fd = -1;

  // On packet_strand only: the UDP flows by their addresses.
  std::map<UdpKey, std::shared_ptr<UdpFlow>> flows;

  struct Live {
    net::strand<net::any_io_executor> strand;
    std::shared_ptr<net::steady_timer> stop;
    Stream* client = nullptr;  // on the connection's strand only
    Stream* remote = nullptr;
  };
  mutable std::mutex mu;
  // Guarded by mu: the open TCP connections, the number of flows, and whether Close has run.
  std::map<std::uint64_t, std::shared_ptr<Live>> sessions;
  std::uint64_t next_id = 0;
  std::size_t flow_count = 0;
  bool closing = false;
};

namespace {

using Shared = TunInbound::Shared;

// The client side of one UDP flow: packets the application sent, queued by the packet loop, and
// replies written back to the device as packets from the flow's destination. Lives on
// packet_strand.
class UdpFlow final : public PacketConn {
 public:
  UdpFlow(std::shared_ptr<Shared> shared, UdpKey key)
      : shared_(std::move(shared)), key_(std::move(key)), wake_(shared_->packet_strand) {
    wake_.expires_at(net::steady_timer::time_point::max());
  }

  const UdpKey& key() const { return key_; }
  bool failed() const { return failed_; }
  void set_failed() { failed_ = true; }

  // The oldest packet not read yet (the flow's first, before any read); empty when none.
  std::span<const std::uint8_t> FirstQueued() const {
    if (queue_.empty()) return {};
    return queue_.front();
  }

  void Push(std::span<const std::uint8_t> payload) {
    if (closed_ || failed_ || queue_.size() >= kMaxQueuedPackets ||
        queued_bytes_ + payload.size() > kMaxQueuedBytes) {
      return;
    }
    queued_bytes_ += payload.size();
    queue_.emplace_back(payload.begin(), payload.end());
    wake_.cancel();
  }

  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override {
    while (queue_.empty()) {
      if (closed_) co_return Error(ErrClosed);
      (void)co_await wake_.async_wait(kAwaitResult);
      wake_.expires_at(net::steady_timer::time_point::max());
    }
    std::vector<std::uint8_t> packet = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= packet.size();
    const std::size_t n = std::min(packet.size(), buf.size());
    std::memcpy(buf.data(), packet.data(), n);
    co_return ReceivedPacket{n, Destination::Address(key_.dst, key_.dst_port)};
  }

  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination&) override {
    if (closed_) co_return Error(ErrClosed);
    // One buffer for every reply: the flow's writes come one after another.
    const std::size_t vnet = shared_->vnet;
    if (out_.size() < vnet + buf.size() + 48) out_.resize(vnet + buf.size() + 48);
    // A header of zeros: the checksums are complete and the packet is not a super-packet.
    std::fill_n(out_.begin(), vnet, std::uint8_t{0});
    // Replies always come from the address the application sent to, whatever the outbound
    // reports, so the application's socket accepts them.
    const std::size_t n = tun::BuildUdpPacket(
        std::span(out_).subspan(vnet), key_.dst, key_.dst_port, key_.src, key_.src_port,
        {static_cast<const std::uint8_t*>(buf.data()), buf.size()});
    if (n == 0) co_return Error(ErrPacketDropped, "udp packet too large");
    shared_->Write({out_.data(), vnet + n});
    co_return Result<void>{};
  }

  void Close() override {
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    wake_.cancel();
  }

 private:
  std::shared_ptr<Shared> shared_;
  const UdpKey key_;
  net::steady_timer wake_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t queued_bytes_ = 0;
  std::vector<std::uint8_t> out_;
  bool closed_ = false;
  bool failed_ = false;
};

void LogException(const log::Scope& log, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log.Error(std::string("ended by exception: ") + ex.what());
  }
}

net::awaitable<void> RunFlow(std::shared_ptr<Shared> shared, std::shared_ptr<UdpFlow> flow) {
  base::ScopeExit forget([&] {
    flow->Close();
    shared->flows.erase(flow->key());
    std::lock_guard lock(shared->mu);
    --shared->flow_count;
  });
  Metadata meta;
  meta.inbound_tag = shared->options.tag;
  meta.inbound_type = "tun";
  meta.network = "udp";
  meta.source = tcp::endpoint(flow->key().src, flow->key().src_port);
  meta.destination = Destination::Address(flow->key().dst, flow->key().dst_port);
  Result<std::unique_ptr<PacketConn>> remote =
      co_await shared->connect_packet(meta, flow->FirstQueued());
  if (!remote) {
    // The router has logged why. Packets of this flow are dropped for a while rather than each
    // opening (and failing) a flow of its own.
    flow->set_failed();
    net::steady_timer hold(co_await net::this_coro::executor, kFailedFlowHold);
    (void)co_await hold.async_wait(kAwaitResult);
    co_return;
  }
  (void)co_await RelayPackets(*flow, **remote, shared->options.udp_timeout);
}

void HandleUdp(const std::shared_ptr<Shared>& shared, const tun::PacketInfo& info,
               std::span<const std::uint8_t> packet) {
  if (info.dst.is_multicast() ||
      (info.dst.is_v4() && info.dst.to_v4() == net::ip::address_v4::broadcast())) {
    return;
  }
  const UdpKey key{info.src, info.src_port, info.dst, info.dst_port};
  const std::span<const std::uint8_t> payload =
      packet.subspan(info.payload, info.length - info.payload);
  if (auto it = shared->flows.find(key); it != shared->flows.end()) {
    it->second->Push(payload);
    return;
  }
  {
    std::lock_guard lock(shared->mu);
    if (shared->closing || shared->flow_count >= kMaxUdpFlows) return;
    ++shared->flow_count;
  }
  auto flow = std::make_shared<UdpFlow>(shared, key);
  shared->flows.emplace(key, flow);
  flow->Push(payload);
  net::co_spawn(shared->packet_strand, RunFlow(shared, flow),
                [log = shared->log](std::exception_ptr e) { LogException(log, e); });
}

// One read from the device: the packet, after its virtio-net header when the device has them.
// Returns the size of what is to be written back (the TCP packet rewritten, with its header), or 0
// when the packet was taken (UDP) or dropped.
std::size_t HandlePacket(const std::shared_ptr<Shared>& shared, std::span<std::uint8_t> read,
                         Clock::time_point now) {
  tun::VnetHeader vnet;
  if (shared->vnet != 0) {
    const std::optional<tun::VnetHeader> header = tun::ParseVnetHeader(read);
    if (!header) return 0;
    vnet = *header;
  }
  const std::span<std::uint8_t> packet = read.subspan(shared->vnet);
  const std::optional<tun::PacketInfo> info = tun::ParsePacket(packet);
  if (!info) return 0;
  // The header goes back with the rewritten packet as it came, so it has to describe it.
  if (shared->vnet != 0 && !tun::VnetHeaderFits(vnet, *info)) return 0;
  const Family& family = info->src.is_v4() ? shared->v4 : shared->v6;
  if (!family.enabled || info->dst.is_v4() != info->src.is_v4()) return 0;
  if (info->protocol == tun::kProtoUdp) {
    HandleUdp(shared, *info, packet);
    return 0;
  }
  if (info->src == family.own && info->src_port == family.listen_port && info->dst == family.peer) {
    // The kernel answering a translated connection: back to the application, as if from the
    // original destination.
    const std::optional<TcpFlow> flow = shared->nat.FromKernel(info->dst_port);
    if (!flow) return 0;
    tun::Rewrite(packet, *info, flow->dst, flow->dst_port, flow->src, flow->src_port,
                 vnet.partial());
  } else {
    const std::optional<std::uint16_t> port = shared->nat.FromClient(
        {info->src, info->src_port, info->dst, info->dst_port}, info->tcp_flags, now);
    if (!port) return 0;
    tun::Rewrite(packet, *info, family.peer, *port, family.own, family.listen_port, vnet.partial());
  }
  return shared->vnet + info->length;
}

net::awaitable<void> PacketLoop(std::shared_ptr<Shared> shared) {
  // The largest IP packet, super-packets included, after its header.
  std::vector<std::uint8_t> buf(shared->vnet + 65536);
  // The super-packet being gathered (see below) and its size; 0 when none.
  std::vector<std::uint8_t> held(buf.size());
  std::size_t held_size = 0;
  Clock::time_point next_expire = Clock::now() + kExpireEvery;
  for (;;) {
    auto [ec] =
        co_await shared->device.async_wait(net::posix::stream_descriptor::wait_read, kAwaitResult);
    if (ec) co_return;
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < kReadBatch; ++i) {
      const ssize_t n = ::read(shared->device.native_handle(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        shared->log.Error("read " + shared->name + ": " + std::system_category().message(errno));
        co_return;
      }
      const std::size_t out =
          HandlePacket(shared, std::span(buf.data(), static_cast<std::size_t>(n)), now);
      if (out == 0) continue;
      const std::span<std::uint8_t> packet(buf.data(), out);
      if (shared->vnet == 0) {
        shared->Write(packet);
        continue;
      }
      // Data segments of one connection that arrived together go back as one super-packet: one
      // write and one pass of the kernel's TCP input instead of several. One is held at a time;
      // packets of other connections pass it, those of its own connection never do.
      if (held_size != 0 && tun::Coalesce(held, held_size, packet)) continue;
      const bool candidate = tun::CanCoalesce(packet);
      if (held_size != 0 && (candidate || tun::SameConnection({held.data(), held_size}, packet))) {
        shared->Write({held.data(), held_size});
        held_size = 0;
      }
      if (candidate) {
        std::swap(held, buf);
        held_size = out;
      } else {
        shared->Write(packet);
      }
    }
    if (held_size != 0) {
      shared->Write({held.data(), held_size});
      held_size = 0;
    }
    if (now >= next_expire) {
      shared->nat.Expire(now);
      next_expire = now + kExpireEvery;
    }
  }
}

net::awaitable<void> ServeTcp(std::shared_ptr<Shared> shared, std::shared_ptr<Shared::Live> live,
                              std::uint64_t id, std::uint16_t port, TcpFlow flow,
                              tcp::socket socket) {
  base::ScopeExit forget([&] {
    shared->nat.Release(port, Clock::now());
    std::lock_guard lock(shared->mu);
    shared->sessions.erase(id);
  });
  Metadata meta;
  meta.inbound_tag = shared->options.tag;
  meta.inbound_type = "tun";
  meta.network = "tcp";
  meta.source = tcp::endpoint(flow.src, flow.src_port);
  meta.destination = Destination::Address(flow.dst, flow.dst_port);
  if (shared->log.Enabled(log::Level::kInfo)) {
    shared->log.Info("inbound connection from " +
                     Destination::Address(flow.src, flow.src_port).ToString() + " to " +
                     meta.destination.ToString());
  }
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto client = std::make_unique<tun::PeekStream>(std::make_unique<TcpStream>(std::move(socket)));
  live->client = client.get();
  tun::PeekStream* peek_on = client.get();
  TunPeekFunc peek = [peek_on](Clock::time_point deadline) { return peek_on->Peek(deadline); };
  Result<std::unique_ptr<Stream>> remote = co_await shared->connect(meta, std::move(peek));
  if (!remote) {
    // The application learns at once that its connection failed.
    client->Reset();
    live->client = nullptr;
    co_return;
  }
  live->remote = remote->get();
  (void)co_await Relay(*client, **remote, shared->options.tcp_idle_timeout);
  live->client = nullptr;
  live->remote = nullptr;
}

net::awaitable<void> AcceptLoop(std::shared_ptr<Shared> shared, tcp::acceptor& acceptor,
                                net::ip::address peer) {
  using namespace net::experimental::awaitable_operators;
  for (;;) {
    auto strand = net::make_strand(shared->options.session_executor
                                       ? shared->options.session_executor()
                                       : shared->executor);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kAwaitResult);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      // Out of descriptors, say: wait a little rather than spin.
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(20));
      (void)co_await pause.async_wait(kAwaitResult);
      continue;
    }
    boost::system::error_code rec;
    const tcp::endpoint from = socket.remote_endpoint(rec);
    // Only translated connections reach this listener; anything else is not ours to carry.
    if (rec || from.address() != peer) continue;
    const std::optional<TcpFlow> flow = shared->nat.Accept(from.port());
    if (!flow) continue;
    auto live = std::make_shared<Shared::Live>(
        Shared::Live{strand, std::make_shared<net::steady_timer>(strand)});
    live->stop->expires_at(net::steady_timer::time_point::max());
    std::uint64_t id = 0;
    {
      std::lock_guard lock(shared->mu);
      if (shared->closing) co_return;
      id = shared->next_id++;
      shared->sessions.emplace(id, live);
    }
    net::co_spawn(
        strand,
        [shared, live, id, port = from.port(), f = *flow,
         s = std::move(socket)]() mutable -> net::awaitable<void> {
          co_await (ServeTcp(shared, live, id, port, f, std::move(s)) ||
                    live->stop->async_wait(kAwaitResult));
        },
        [log = shared->log](std::exception_ptr e) { LogException(log, e); });
  }
}

Result<std::unique_ptr<tcp::acceptor>> Listen(net::any_io_executor strand, Family& family) {
  auto acceptor = std::make_unique<tcp::acceptor>(strand);
  const tcp::endpoint ep(family.own, 0);
  const std::string context = "listen tcp " + Destination::Address(family.own, 0).ToString();
  boost::system::error_code ec;
  if (acceptor->open(ep.protocol(), ec); ec) return SocketError(ec, context + ": socket");
  if (ep.address().is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
  // The accepted connections run between the kernel's stack and an application on this machine,
  // through the packet loop: no network to be congestion-controlled. A model-based algorithm
  // (BBR, a common default) measures the loop's idle round trip in microseconds and keeps a window
  // of a few packets, so that every wait of the packet loop for a CPU stalls the connection; a
  // loss-based one opens up to the receiver's window. Accepted sockets inherit the choice. Where
  // neither is allowed the system's default stays.
  for (const char* algorithm : {"cubic", "reno"}) {
    if (::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_CONGESTION, algorithm,
                     static_cast<socklen_t>(std::strlen(algorithm))) == 0) {
      break;
    }
  }
  if (acceptor->bind(ep, ec); ec) return SocketError(ec, context + ": bind");
  if (acceptor->listen(net::socket_base::max_listen_connections, ec); ec) {
    return SocketError(ec, context + ": listen");
  }
  family.listen_port = acceptor->local_endpoint(ec).port();
  return acceptor;
}

}  // namespace

Result<std::unique_ptr<TunInbound>> TunInbound::Start(net::any_io_executor executor,
                                                      TunInboundOptions options,
                                                      TunConnectFunc connect,
                                                      TunConnectPacketFunc connect_packet,
                                                      log::Scope log) {
  auto shared = std::make_shared<Shared>(executor, std::move(options), std::move(connect),
                                         std::move(connect_packet), std::move(log));
  const TunInboundOptions& opts = shared->options;
  for (const option::Prefix& p : opts.address) {
    Family& family = p.address.is_v4() ? shared->v4 : shared->v6;
    if (family.enabled) continue;  // the first prefix of a family gives its addresses
    std::optional<net::ip::address> peer = PeerAddress(p);
    if (!peer) {
      return Error::Msg("address " + p.address.to_string() + "/" + std::to_string(p.bits) +
                        " leaves no room for the tunnel's peer address");
    }
    family = Family{true, p.address, *peer, 0};
  }
  if (!shared->v4.enabled && !shared->v6.enabled) return Error::Msg("missing interface address");

  Result<tun::TunDevice> device = tun::TunDevice::Create(opts.interface_name);
  if (!device) return device.error();
  if (auto r = device->Configure(opts.mtu != 0 ? opts.mtu : kDefaultMtu, opts.address); !r) {
    return r.error().Wrap("configure " + device->name());
  }
  shared->name = device->name();
  for (Family* family : {&shared->v4, &shared->v6}) {
    if (!family->enabled) continue;
    Result<std::unique_ptr<tcp::acceptor>> acceptor =
        Listen(net::make_strand(shared->executor), *family);
    if (!acceptor) return acceptor.error();
    shared->acceptors.push_back(std::move(*acceptor));
  }
  if (opts.auto_route) {
    Result<tun::AutoRoute> route =
        tun::AutoRoute::Install({device->name(), device->index(), opts.address, opts.strict_route});
    if (!route) return route.error().Wrap("auto route");
    shared->route.emplace(std::move(*route));
  }

  shared->vnet = device->vnet_header() ? tun::kVnetHeaderSize : 0;
  const int fd = device->Release();
  shared->fd = fd;
  shared->device.assign(fd);
  std::unique_ptr<TunInbound> inbound(new TunInbound(shared));
  net::co_spawn(shared->packet_strand, PacketLoop(shared),
                [log = shared->log](std::exception_ptr e) { LogException(log, e); });
  std::size_t i = 0;
  for (Family* family : {&shared->v4, &shared->v6}) {
    if (!family->enabled) continue;
    tcp::acceptor& acceptor = *shared->acceptors[i++];
    net::co_spawn(acceptor.get_executor(), AcceptLoop(shared, acceptor, family->peer),
                  [log = shared->log](std::exception_ptr e) { LogException(log, e); });
  }
  return inbound;
}

TunInbound::~TunInbound() { Close(); }

const std::string& TunInbound::interface_name() const { return shared_->name; }

void TunInbound::Close() {
  std::map<std::uint64_t, std::shared_ptr<Shared::Live>> live;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closing) return;
    shared_->closing = true;
    live = shared_->sessions;
  }
  // Routes first, so that no new traffic is sent into a device that is about to go.
  if (shared_->route) shared_->route->Remove();
  for (const auto& acceptor : shared_->acceptors) {
    std::promise<void> closed;
    net::dispatch(acceptor->get_executor(), [&] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::promise<void> stopped;
  net::dispatch(shared_->packet_strand, [&] {
    boost::system::error_code ignored;
    shared_->device.cancel(ignored);
    (void)shared_->device.release();
    for (auto& [key, flow] : shared_->flows) flow->Close();
    {
      std::unique_lock lock(shared_->fd_mu);
      if (shared_->fd >= 0) ::close(shared_->fd);
      shared_->fd = -1;
    }
    stopped.set_value();
  });
  stopped.get_future().wait();
  for (const auto& entry : live) {
    const std::shared_ptr<Shared::Live>& session = entry.second;
    net::post(session->strand, [session] {
      if (session->client != nullptr) session->client->Close();
      if (session->remote != nullptr) session->remote->Close();
      session->stop->cancel();
    });
  }
}

std::size_t TunInbound::active() const {
  std::lock_guard lock(shared_->mu);
  return shared_->sessions.size() + shared_->flow_count;
}

}  // namespace engine::inbound
