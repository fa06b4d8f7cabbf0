#include "engine/core/resolver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/scope_exit.h"
#include "engine/core/outgoing_interface.h"
#include <ares.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

// g++ 12 takes the coroutine frame's own operator delete (Asio's frame allocator) for a mismatch
// with the operator new it pairs with in this file; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine {
namespace {

// The longest the loop sleeps between looks at the resolver's sockets. Asio reports readiness
// of the epoll descriptor by edges, so readiness that arrives between a look and the next wait
// is seen at the next wake-up at the latest; this bounds what such a miss can cost.
constexpr std::chrono::milliseconds kMaxSleep{50};

// What one lookup's resolver reports back, and the epoll set of its sockets.
struct LookupState {
  int epoll_fd = -1;
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* result = nullptr;  // LookupHost's answer
  std::string answer;               // Query's answer message
};

// The resolver opens, watches and closes its own sockets; this keeps the epoll set in step.
void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto& state = *static_cast<LookupState*>(data);
  epoll_event ev{};
  ev.events = (readable != 0 ? EPOLLIN : 0u) | (writable != 0 ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  if (ev.events == 0) {
    (void)epoll_ctl(state.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  } else if (epoll_ctl(state.epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
    (void)epoll_ctl(state.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
}

void OnResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto& state = *static_cast<LookupState*>(arg);
  state.done = true;
  state.status = status;
  state.result = result;
}

void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto& state = *static_cast<LookupState*>(arg);
  state.done = true;
  state.status = status;
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) {
    state.answer.assign(reinterpret_cast<const char*>(abuf), static_cast<std::size_t>(alen));
  }
}

Error LookupError(const std::string& name, int status) {
  Error e = Error(ErrHostUnreachable, ares_strerror(status)).Wrap("lookup " + name);
  if (status == ARES_ETIMEOUT) e = e.Also(ErrTimeout);
  return e;
}

std::vector<net::ip::address> Addresses(const ares_addrinfo& info) {
  std::vector<net::ip::address> out;
  for (const ares_addrinfo_node* n = info.nodes; n != nullptr; n = n->ai_next) {
    net::ip::address ip;
    if (n->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      net::ip::address_v4::bytes_type b;
      std::copy_n(reinterpret_cast<const unsigned char*>(&sa->sin_addr), b.size(), b.begin());
      ip = net::ip::address_v4(b);
    } else if (n->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      net::ip::address_v6::bytes_type b;
      std::copy_n(reinterpret_cast<const unsigned char*>(&sa->sin6_addr), b.size(), b.begin());
      ip = net::ip::address_v6(b, sa->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

// Keeps the lookup's queries on the physical interface while the engine binds its outgoing
// sockets (see outgoing_interface.h). The resolver binds all its sockets alike, so the servers
// decide: the first one that is not on this machine names the interface.
void BindToOutgoingInterface(ares_channel channel) {
  ares_addr_port_node* servers = nullptr;
  if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) return;
  std::optional<std::string> device;
  for (const ares_addr_port_node* s = servers; s != nullptr && !device; s = s->next) {
    net::ip::address ip;
    if (s->family == AF_INET) {
      net::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &s->addr.addr4, b.size());
      ip = net::ip::address_v4(b);
    } else if (s->family == AF_INET6) {
      net::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->addr.addr6, b.size());
      ip = net::ip::address_v6(b);
    } else {
      continue;
    }
    device = OutgoingInterfaceFor(ip);
  }
  ares_free_data(servers);
  if (device) ares_set_local_dev(channel, device->c_str());
}

// Runs one request on a channel of its own, configured as `options` say, until it completes or
// the caller is cancelled. `issue` starts the request on the channel; its callback fills `state`.
// Errors are c-ares statuses, already described as "lookup <what>: <cause>".
net::awaitable<Result<void>> RunChannel(const std::string& what, const ResolverOptions& options,
                                        LookupState& state,
                                        const std::function<void(ares_channel)>& issue) {
  using namespace net::experimental::awaitable_operators;
  static std::once_flag library_once;
  static int library_status = ARES_SUCCESS;
  std::call_once(library_once, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (library_status != ARES_SUCCESS) co_return LookupError(what, library_status);

  state.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (state.epoll_fd < 0) {
    co_return Error(ErrHostUnreachable, std::system_category().message(errno))
        .Wrap("lookup " + what);
  }
  const auto executor = co_await net::this_coro::executor;
  // Owns the epoll descriptor from here on and closes it last.
  net::posix::stream_descriptor watch(executor, state.epoll_fd);

  ares_options opts{};
  int mask = ARES_OPT_SOCK_STATE_CB;
  opts.sock_state_cb = OnSocketState;
  opts.sock_state_cb_data = &state;
  std::string resolv_conf = options.resolv_conf;
  if (!resolv_conf.empty()) {
    opts.resolvconf_path = resolv_conf.data();
    mask |= ARES_OPT_RESOLVCONF;
  }
  if (options.dns_port != 0) {
    opts.udp_port = options.dns_port;
    opts.tcp_port = options.dns_port;
    mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
  }
  ares_channel channel = nullptr;
  if (const int status = ares_init_options(&channel, &opts, mask); status != ARES_SUCCESS) {
    co_return LookupError(what, status);
  }
  // On every way out a pending request ends (its callback runs with ARES_EDESTRUCTION, into
  // `state`, which outlives this) and its sockets close.
  base::ScopeExit release([&] { ares_destroy(channel); });
  if (!options.servers.empty()) {
    if (const int status = ares_set_servers_ports_csv(channel, options.servers.c_str());
        status != ARES_SUCCESS) {
      co_return LookupError(what, status);
    }
  }
  BindToOutgoingInterface(channel);
  issue(channel);

  net::steady_timer timer(executor);
  int busy_rounds = 0;  // looks in a row that found sockets ready, without waiting
  while (!state.done) {
    std::array<epoll_event, 8> events;
    const int ready = epoll_wait(state.epoll_fd, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < ready; ++i) {
      const uint32_t ev = events[static_cast<std::size_t>(i)].events;
      const ares_socket_t fd = events[static_cast<std::size_t>(i)].data.fd;
      ares_process_fd(channel, (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 ? fd : ARES_SOCKET_BAD,
                      (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 ? fd : ARES_SOCKET_BAD);
    }
    // Look again at once while answers keep arriving, but not forever: a socket that stays
    // ready without the resolver taking anything from it must not keep this strand busy.
    if (ready > 0 && ++busy_rounds < 4) continue;
    busy_rounds = 0;
    // Retransmissions and the resolver's own timeouts.
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    if (state.done) break;

    timeval cap{};
    cap.tv_usec = std::chrono::microseconds(kMaxSleep).count();
    timeval buf{};
    const timeval* next = ares_timeout(channel, &cap, &buf);
    timer.expires_after(std::chrono::seconds(next->tv_sec) +
                        std::chrono::microseconds(next->tv_usec));
    (void)co_await (watch.async_wait(net::posix::stream_descriptor::wait_read, kAwaitResult) ||
                    timer.async_wait(kAwaitResult));
    if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) {
      co_return Error(ErrClosed).Wrap("lookup " + what);
    }
  }
  if (state.status != ARES_SUCCESS) co_return LookupError(what, state.status);
  co_return Result<void>{};
}

}  // namespace

net::awaitable<Result<std::vector<net::ip::address>>> LookupHost(const std::string& name,
                                                                 const ResolverOptions& options) {
  // A cancelled lookup ends with an error value, not an exception from the next co_await.
  co_await net::this_coro::throw_if_cancelled(false);
  boost::system::error_code ec;
  const net::ip::address literal = net::ip::make_address(name, ec);
  if (!ec) co_return std::vector<net::ip::address>{literal};
  if (options.lookup) co_return co_await options.lookup(name);

  LookupState state;
  base::ScopeExit release([&] {
    if (state.result != nullptr) ares_freeaddrinfo(state.result);
  });
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  Result<void> ran = co_await RunChannel(name, options, state, [&](ares_channel channel) {
    ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, OnResult, &state);
  });
  if (!ran) co_return ran.error();
  std::vector<net::ip::address> out;
  if (state.result != nullptr) out = Addresses(*state.result);
  if (out.empty()) co_return LookupError(name, ARES_ENODATA);
  co_return out;
}

std::vector<net::ip::address> LookupHostsFile(const std::string& name, bool v6) {
  static std::once_flag library_once;
  std::call_once(library_once, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });
  ares_channel channel = nullptr;
  ares_options opts{};
  if (ares_init_options(&channel, &opts, 0) != ARES_SUCCESS) return {};
  base::ScopeExit release([&] { ares_destroy(channel); });
  hostent* host = nullptr;
  if (ares_gethostbyname_file(channel, name.c_str(), v6 ? AF_INET6 : AF_INET, &host) !=
          ARES_SUCCESS ||
      host == nullptr) {
    return {};
  }
  std::vector<net::ip::address> out;
  for (char** a = host->h_addr_list; *a != nullptr; ++a) {
    if (host->h_addrtype == AF_INET && host->h_length == 4) {
      net::ip::address_v4::bytes_type b;
      std::copy_n(reinterpret_cast<const unsigned char*>(*a), b.size(), b.begin());
      out.emplace_back(net::ip::address_v4(b));
    } else if (host->h_addrtype == AF_INET6 && host->h_length == 16) {
      net::ip::address_v6::bytes_type b;
      std::copy_n(reinterpret_cast<const unsigned char*>(*a), b.size(), b.begin());
      out.emplace_back(net::ip::address_v6(b));
    }
  }
  ares_free_hostent(host);
  return out;
}

net::awaitable<Result<std::string>> QueryMessage(std::string_view message, const std::string& what,
                                                 const ResolverOptions& options) {
  co_await net::this_coro::throw_if_cancelled(false);
  LookupState state;
  Result<void> ran = co_await RunChannel(what, options, state, [&](ares_channel channel) {
    ares_send(channel, reinterpret_cast<const unsigned char*>(message.data()),
              static_cast<int>(message.size()), OnAnswer, &state);
  });
  if (!ran) co_return ran.error();
  if (state.answer.empty()) co_return LookupError(what, ARES_EBADRESP);
  co_return std::move(state.answer);
}

}  // namespace engine
