#include "engine/inbound/mixed/mixed.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/scope_exit.h"
#include "engine/core/limits.h"
#include "engine/core/tcp_stream.h"

namespace engine::inbound {

struct MixedInbound::Shared {
  Shared(net::any_io_executor ex, MixedOptions opts, ConnectFunc fn)
      : executor(ex),
        acceptor_strand(net::make_strand(ex)),
        acceptor(acceptor_strand),
        accept_pause(acceptor_strand),
        options(std::move(opts)),
        max_sessions(options.max_sessions != 0 ? options.max_sessions : DefaultMaxSessions()),
        connect(std::move(fn)) {}

  // Wakes the accept loop when it waits for a session to end; the posted wake-up keeps `self`
  // alive. REQUIRES: mu held.
  static void WakeAcceptLocked(const std::shared_ptr<Shared>& self) {
    if (!self->accept_waiting) return;
    self->accept_waiting = false;
    net::post(self->acceptor_strand, [self] { self->accept_pause.cancel(); });
  }

  net::any_io_executor executor;
  net::strand<net::any_io_executor> acceptor_strand;
  net::ip::tcp::acceptor acceptor;  // used only on acceptor_strand once accepting
  // The accept loop's pause (at the session cap, or backing off); used only on acceptor_strand.
  net::steady_timer accept_pause;
  const MixedOptions options;
  const std::size_t max_sessions;
  const ConnectFunc connect;

  struct Live {
    net::strand<net::any_io_executor> strand;
    std::shared_ptr<SessionState> state;
    // Fires when the inbound closes, to cancel work that closing the streams does not end
    // (a dial in progress).
    std::shared_ptr<net::steady_timer> stop;
  };
  mutable std::mutex mu;
  // Guarded by mu: the open sessions, and whether Close has run.
  std::map<std::uint64_t, Live> sessions;
  std::uint64_t next_id = 0;
  bool closing = false;
  // Guarded by mu: the accept loop waits in accept_pause for a session to end.
  bool accept_waiting = false;
};

namespace {

using tcp = net::ip::tcp;

}  // namespace

Result<std::unique_ptr<MixedInbound>> MixedInbound::Listen(net::any_io_executor executor,
                                                           MixedOptions options,
                                                           ConnectFunc connect) {
  auto shared = std::make_shared<Shared>(executor, std::move(options), std::move(connect));
  const tcp::endpoint ep = shared->options.listen;
  const std::string context =
      "listen tcp " + Destination::Address(ep.address(), ep.port()).ToString();
  boost::system::error_code ec;
  tcp::acceptor& acceptor = shared->acceptor;
  if (acceptor.open(ep.protocol(), ec); ec) return SocketError(ec, context + ": socket");
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return SocketError(ec, context + ": setsockopt");
  }
  if (ep.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
  if (acceptor.bind(ep, ec); ec) return SocketError(ec, context + ": bind");
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return SocketError(ec, context + ": listen");
  }
  std::unique_ptr<MixedInbound> inbound(new MixedInbound(shared));
  inbound->local_ = acceptor.local_endpoint(ec);
  return inbound;
}

MixedInbound::~MixedInbound() { Close(); }

namespace {

net::awaitable<void> ServeOne(std::shared_ptr<MixedInbound::Shared> shared, std::uint64_t id,
                              MixedInbound::Shared::Live live, tcp::socket socket) {
  using namespace net::experimental::awaitable_operators;
  base::ScopeExit forget([&] {
    std::lock_guard lock(shared->mu);
    shared->sessions.erase(id);
    MixedInbound::Shared::WakeAcceptLocked(shared);
  });
  Metadata meta;
  meta.inbound_tag = shared->options.tag;
  meta.inbound_type = "mixed";
  boost::system::error_code ec;
  meta.source = socket.remote_endpoint(ec);
  live.state->local = socket.local_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  co_await (ServeSession(std::make_unique<TcpStream>(std::move(socket)), std::move(meta),
                         shared->connect, shared->options, *live.state) ||
            live.stop->async_wait(kAwaitResult));
}

// Accept errors that mean "not now": the process or system is out of descriptors or memory.
// Retrying at once would find the same and spin.
bool OutOfResources(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory ||
         ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

// Waits in accept_pause until `until` or until a session ends. REQUIRES: on acceptor_strand;
// false when the inbound is closing.
net::awaitable<bool> Pause(MixedInbound::Shared& shared, net::steady_timer::time_point until) {
  {
    std::lock_guard lock(shared.mu);
    if (shared.closing) co_return false;
    shared.accept_waiting = true;
  }
  // No suspension between the flag and the wait: a wake-up is posted to this strand and so runs
  // only once the wait has begun.
  shared.accept_pause.expires_at(until);
  (void)co_await shared.accept_pause.async_wait(kAwaitResult);
  std::lock_guard lock(shared.mu);
  shared.accept_waiting = false;
  co_return !shared.closing;
}

net::awaitable<void> AcceptLoop(std::shared_ptr<MixedInbound::Shared> shared) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    bool full = false;
    {
      std::lock_guard lock(shared->mu);
      if (shared->closing) co_return;
      full = shared->sessions.size() >= shared->max_sessions;
    }
    if (full) {
      if (!co_await Pause(*shared, net::steady_timer::time_point::max())) co_return;
      continue;
    }
    auto strand = net::make_strand(shared->options.session_executor
                                       ? shared->options.session_executor()
                                       : shared->executor);
    auto [ec, socket] = co_await shared->acceptor.async_accept(strand, kAwaitResult);
    if (ec) {
      if (!shared->acceptor.is_open()) co_return;
      if (OutOfResources(ec)) {
        backoff = backoff.count() == 0 ? kFirstBackoff : std::min(2 * backoff, kMaxBackoff);
        if (!co_await Pause(*shared, net::steady_timer::clock_type::now() + backoff)) co_return;
      }
      // Otherwise (a connection reset while queued, say) the next one is fine.
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    MixedInbound::Shared::Live live{strand, std::make_shared<SessionState>(),
                                    std::make_shared<net::steady_timer>(strand)};
    live.stop->expires_at(net::steady_timer::time_point::max());
    std::uint64_t id = 0;
    {
      std::lock_guard lock(shared->mu);
      if (shared->closing) co_return;
      id = shared->next_id++;
      shared->sessions.emplace(id, live);
    }
    net::co_spawn(strand, ServeOne(shared, id, live, std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::cerr << "inbound/mixed: session ended by exception: " << ex.what() << "\n";
      }
    });
  }
}

}  // namespace

void MixedInbound::Start() {
  net::co_spawn(shared_->acceptor_strand, AcceptLoop(shared_), net::detached);
}

void MixedInbound::Close() {
  std::map<std::uint64_t, Shared::Live> live;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closing) return;
    shared_->closing = true;
    live = shared_->sessions;
  }
  std::promise<void> closed;
  net::dispatch(shared_->acceptor_strand, [&] {
    boost::system::error_code ignored;
    shared_->acceptor.close(ignored);
    shared_->accept_pause.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& [id, session] : live) {
    net::post(session.strand, [state = session.state, stop = session.stop] {
      state->CloseAll();
      stop->cancel();
    });
  }
}

std::size_t MixedInbound::active_sessions() const {
  std::lock_guard lock(shared_->mu);
  return shared_->sessions.size();
}

}  // namespace engine::inbound
