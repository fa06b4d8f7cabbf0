/*
 * Answers DNS queries that the engine hijacks from client connections. The dialer hands out
 * in-memory pipes, which ServeStream answers, and datagram flows whose writes become queries;
 * every query goes through Answer. Answer parses the query and applies the domain strategy. It
 * then picks the server of the first matching rule that exists, or the default one, and passes the
 * question to Resolve. Resolve caches replies from cacheable servers and joins identical questions
 * in flight into one exchange run by a leader, guarded by flights_mu_. Create builds servers and
 * rules, Start picks the default server, and Lookup resolves names for the engine itself through
 * the same Resolve.
 */
#include "engine/dns/module.h"

#include <algorithm>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/scope_exit.h"
#include "engine/core/pipe.h"
#include "engine/router/rule.h"
#include "platform/dns/dns.h"

namespace engine::dns {

// One exchange in progress, shared by its leader and the queries waiting on it; both fields are
// read and written only under flights_mu_.
struct DnsModule::Flight {
  std::optional<Result<std::string>> result;  // set once, by the query that started the flight
  std::vector<std::function<void()>> wakers;  // the waiting queries, woken on their executors
};

namespace {

using boost::asio::ip::address;

// How long a query waits for the same question already in progress before giving up.
constexpr std::chrono::seconds kFlightWait{15};
// Queries of one datagram flow answered at once; more are dropped, as a busy server would.
constexpr std::size_t kMaxPendingPackets = 64;
// The largest reply a datagram flow keeps waiting to be read; more are dropped.
constexpr std::size_t kMaxQueuedReplies = 64;

// Serves one hijacked stream: framed queries answered in turn until the client ends it.
net::awaitable<void> ServeStream(std::shared_ptr<DnsModule> module,
                                 std::unique_ptr<Stream> stream) {
  // Holds the bytes of a frame not yet complete, so a query split across reads is joined on a
  // later read.
  std::string pending;
  std::vector<std::string> queries;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    Result<std::size_t> n = co_await stream->ReadSome(net::buffer(buf));
    // A read error and end of stream both end the loop, which is treated as the client being done.
    if (!n || *n == 0) break;
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    TakeFrames(pending, queries);
    for (const std::string& query : queries) {
      // Queries are answered one at a time, so replies keep the order of the queries. A nullopt
      // (an unreadable message or a response) gets no reply at all.
      std::optional<std::string> reply = co_await module->Answer(query);
      if (!reply) continue;
      if (!co_await stream->Write(net::buffer(Frame(*reply)))) {
        // A failed write closes the stream at once, without the half-close at the end.
        stream->Close();
        co_return;
      }
    }
    // TakeFrames appends to `queries`, so answered queries are cleared here or they would be
    // answered again after the next read.
    queries.clear();
  }
  (void)co_await stream->ShutdownWrite();
  stream->Close();
}

// A datagram flow answered by the module: every packet written is a query; its reply comes back
// from the destination it was written to.
class HijackPacketConn final : public PacketConn {
 public:
  // The state lives in a shared_ptr so the detached answering tasks can keep it alive after this
  // object is gone.
  HijackPacketConn(std::shared_ptr<DnsModule> module, net::any_io_executor ex)
      : state_(std::make_shared<State>(std::move(module), ex)) {}
  ~HijackPacketConn() override { Close(); }

  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override {
    State& s = *state_;
    // The timer is parked at the far future, so only a cancel (a new reply or Close) ends the
    // wait. The loop re-checks because a wake can come with nothing to read.
    while (!s.closed && s.replies.empty()) {
      s.wake.expires_at(std::chrono::steady_clock::time_point::max());
      (void)co_await s.wake.async_wait(kAwaitResult);
    }
    // Once closed, reads fail even if replies are still queued.
    if (s.closed) co_return Error(ErrClosed);
    auto [reply, from] = std::move(s.replies.front());
    s.replies.pop_front();
    // A reply longer than the buffer is cut to fit and the rest is lost: a 700-byte reply read
    // into 512 bytes returns 512.
    const std::size_t n = std::min(buf.size(), reply.size());
    std::copy_n(reply.data(), n, static_cast<char*>(buf.data()));
    co_return ReceivedPacket{n, std::move(from)};
  }

  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination& to) override {
    std::shared_ptr<State> s = state_;
    if (s->closed) co_return Error(ErrClosed);
    // The 65th concurrent query is dropped, yet the write still reports success, as a lost
    // datagram would.
    if (s->pending >= kMaxPendingPackets) co_return Result<void>{};
    ++s->pending;
    // The query is copied because the caller's buffer need not outlive this call.
    std::string query(static_cast<const char*>(buf.data()), buf.size());
    net::co_spawn(
        s->ex,
        [s, query = std::move(query), to]() -> net::awaitable<void> {
          std::optional<std::string> reply = co_await s->module->Answer(query);
          // The slot is freed before the checks below, whether or not the reply is kept.
          --s->pending;
          // The reply is discarded when there is none, when the flow is closed, or when 64 replies
          // are already waiting unread.
          if (!reply || s->closed || s->replies.size() >= kMaxQueuedReplies) co_return;
          s->replies.emplace_back(std::move(*reply), to);
          s->wake.cancel();
        },
        net::detached);
    co_return Result<void>{};
  }

  // Safe to call twice; the destructor calls it after any explicit Close.
  void Close() override {
    if (state_->closed) return;
    state_->closed = true;
    state_->wake.cancel();
  }

 private:
  // Shared with the answering tasks, which may finish after the flow is closed.
  struct State {
    State(std::shared_ptr<DnsModule> m, net::any_io_executor e)
        : module(std::move(m)), ex(e), wake(e, std::chrono::steady_clock::time_point::max()) {}
    std::shared_ptr<DnsModule> module;
    net::any_io_executor ex;
    net::steady_timer wake;
    std::deque<std::pair<std::string, Destination>> replies;
    std::size_t pending = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

class HijackDialer final : public Dialer {
 public:
  // Holds a raw pointer; each dial takes a shared reference with shared_from_this, which requires
  // the module to be owned by a shared_ptr, as Create does.
  explicit HijackDialer(DnsModule* module) : module_(module) {}

  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination&) override {
    // Both ends live on the caller's strand, as the pipe requires.
    auto ex = co_await net::this_coro::executor;
    auto [client, server] = MakePipe(ex);
    // The server end is answered by a detached coroutine that keeps the module alive through its
    // shared reference.
    net::co_spawn(ex, ServeStream(module_->shared_from_this(), std::move(server)), net::detached);
    co_return std::move(client);
  }

  net::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(const Destination&) override {
    auto ex = co_await net::this_coro::executor;
    co_return std::unique_ptr<PacketConn>(
        std::make_unique<HijackPacketConn>(module_->shared_from_this(), ex));
  }

 private:
  DnsModule* module_;
};

}  // namespace

// Errors name the failing entry by index, such as "initialize dns server[2]".
Result<std::shared_ptr<DnsModule>> DnsModule::Create(const option::DnsOptions& options,
                                                     ModuleEnv env) {
  // Copied before `env` is moved into the module, because every local server below takes its own
  // copy.
  ResolverOptions local_resolver = env.local_resolver;
  std::shared_ptr<DnsModule> module(new DnsModule(std::move(env)));
  for (std::size_t i = 0; i < options.servers.size(); ++i) {
    const option::DnsServer& s = options.servers[i];
    if (const auto* fake = std::get_if<option::FakeIpDnsServer>(&s.options)) {
      Result<std::unique_ptr<FakeIpStore>> store =
          FakeIpStore::Create(fake->inet4_range, fake->inet6_range);
      if (!store) return store.error().Wrap("initialize dns server[" + std::to_string(i) + "]");
      std::shared_ptr<FakeIpStore> shared = std::move(*store);
      // The first fake-IP server's store becomes the module's; later fake-IP servers keep stores
      // of their own.
      if (!module->fakeip_) module->fakeip_ = shared;
      module->servers_.push_back(std::make_unique<FakeIpServer>(s.tag, std::move(shared)));
    } else {
      module->servers_.push_back(std::make_unique<LocalServer>(s.tag, local_resolver));
    }
  }
  for (std::size_t i = 0; i < options.rules.size(); ++i) {
    const option::DnsRule& r = options.rules[i];
    const std::string where = "parse dns rule[" + std::to_string(i) + "]";
    // Only the presence of a server tag is checked here; a tag naming no server is logged and
    // skipped in Answer.
    if (r.route.server.empty()) return Error::Msg("missing server field").Wrap(where);
    if (Result<void> c = router::internal::CheckNotEmpty(r.domain, "domain"); !c)
      return c.error().Wrap(where);
    if (Result<void> c = router::internal::CheckNotEmpty(r.domain_suffix, "domain_suffix"); !c) {
      return c.error().Wrap(where);
    }
    module->rules_.push_back(
        {r.query_type, r.domain, r.domain_suffix, r.route.server, r.route.rewrite_ttl});
  }
  module->final_tag_ = options.final_server;
  module->strategy_ = options.strategy;
  module->independent_cache_ = options.independent_cache;
  module->hijack_ = std::make_unique<HijackDialer>(module.get());
  return module;
}

Result<void> DnsModule::Start() {
  if (servers_.empty()) return Error::Msg("no DNS server");
  // An empty final tag picks the first server; an unknown tag makes Start fail.
  final_ = final_tag_.empty() ? servers_.front().get() : FindServer(final_tag_);
  if (final_ == nullptr) return Error::Msg("default DNS server not found: " + final_tag_);
  return {};
}

Server* DnsModule::FindServer(std::string_view tag) const {
  for (const auto& s : servers_) {
    if (s->tag() == tag) return s.get();
  }
  return nullptr;
}

bool DnsModule::HasServer(std::string_view tag) const { return FindServer(tag) != nullptr; }

std::string DnsModule::SoleServer() const {
  return servers_.size() == 1 ? std::string(servers_.front()->tag()) : std::string();
}

// An empty query_type list accepts any type. A rule without domains matches on type alone;
// otherwise the name must equal a listed domain or match a suffix. Names compare against
// Query::name, which is lower-cased and has no trailing dot.
bool DnsModule::Matches(const Rule& rule, const Query& query) const {
  if (!rule.query_type.empty() && std::find(rule.query_type.begin(), rule.query_type.end(),
                                            query.type) == rule.query_type.end()) {
    return false;
  }
  if (rule.domain.empty() && rule.domain_suffix.empty()) return true;
  if (std::find(rule.domain.begin(), rule.domain.end(), query.name) != rule.domain.end()) {
    return true;
  }
  return std::any_of(rule.domain_suffix.begin(), rule.domain_suffix.end(),
                     [&](const std::string& suffix) {
                       return router::internal::DomainSuffixMatches(suffix, query.name);
                     });
}

net::awaitable<std::optional<std::string>> DnsModule::Answer(std::string message) {
  Result<Query> query = ParseQuery(message);
  if (!query) {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    // A reply, or less than a header, is dropped: answering either could start a loop or be
    // used to reflect traffic.
    if (!ReadId(message, id, flags) || (flags & 0x8000) != 0) co_return std::nullopt;
    log_.Debug("format error: " + query.error().message());
    co_return BuildReply(id, flags, {}, kRcodeFormatError);
  }
  // A blocked type gets an empty NOERROR reply without contacting any server.
  const bool aaaa = query->type == kTypeAAAA;
  if ((strategy_ == option::DomainStrategy::kIpv4Only && aaaa) ||
      (strategy_ == option::DomainStrategy::kIpv6Only && query->type == kTypeA)) {
    co_return BuildReply(*query, kRcodeSuccess);
  }
  Server* server = nullptr;
  std::optional<std::uint32_t> rewrite_ttl;
  // The loop ends at the first rule whose server exists; a matching rule naming a missing server
  // is logged and the next rule is tried.
  for (std::size_t i = 0; i < rules_.size() && server == nullptr; ++i) {
    const Rule& rule = rules_[i];
    if (!Matches(rule, *query)) continue;
    server = FindServer(rule.server);
    if (server == nullptr) {
      log_.Error("dns rule[" + std::to_string(i) + "]: server not found: " + rule.server);
      continue;
    }
    rewrite_ttl = rule.rewrite_ttl;
    if (log_.Enabled(log::Level::kDebug)) {
      log_.Debug(query->name + ": match dns rule[" + std::to_string(i) + "] => " + rule.server);
    }
  }
  if (server == nullptr) server = final_;
  // final_ is only empty when Start has not set it.
  if (server == nullptr) co_return BuildReply(*query, kRcodeServerFailure);
  Result<std::string> reply = co_await Resolve(*query, message, *server, rewrite_ttl);
  if (!reply) {
    log_.Error("exchange " + query->name + " using dns/" + std::string(server->type()) + "[" +
               std::string(server->tag()) + "]: " + reply.error().message());
    co_return BuildReply(*query, kRcodeServerFailure);
  }
  // The client's id is restored, since a reply from the cache or from another query's flight
  // carries a different one.
  SetId(*reply, query->id);
  if (strategy_ == option::DomainStrategy::kIpv4Only && query->type == kTypeHTTPS) {
    // Applications must not learn IPv6 addresses the strategy keeps them from.
    if (Result<bool> removed = RemoveIpv6Hints(*reply); !removed) {
      // When removal fails, the reply is still sent unchanged.
      log_.Debug("remove ipv6 hints for " + query->name + ": " + removed.error().message());
    }
  }
  co_return std::move(*reply);
}

net::awaitable<Result<std::string>> DnsModule::Resolve(const Query& query, std::string_view message,
                                                       Server& server,
                                                       std::optional<std::uint32_t> rewrite_ttl) {
  // Servers that are not cacheable bypass both the cache and the flights.
  if (!server.cacheable()) {
    Result<std::string> reply = co_await server.Exchange(query, message);
    if (reply && rewrite_ttl) (void)RewriteTtl(*reply, *rewrite_ttl);
    co_return reply;
  }
  // For example "shop.veln\n28\n1", prefixed by "tag\n" under independent_cache_; without it, all
  // servers share one entry per question.
  std::string key = independent_cache_ ? std::string(server.tag()) + "\n" : std::string();
  key += query.name + "\n" + std::to_string(query.type) + "\n" + std::to_string(query.klass);
  if (std::optional<std::string> hit = cache_.Get(key)) co_return std::move(*hit);

  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights_mu_);
    // operator[] creates an empty slot, so the first query to find it empty becomes the leader.
    std::shared_ptr<Flight>& slot = flights_[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (leader) {
    // Ends the flight with `reply`, waking every query that waits for it. Runs even when this
    // coroutine is destroyed before the exchange completes, so no flight outlives its leader.
    std::optional<Result<std::string>> outcome;
    base::ScopeExit land([&] {
      std::vector<std::function<void()>> wakers;
      {
        std::lock_guard lock(flights_mu_);
        // If the coroutine is destroyed before the exchange ends, the waiters receive ErrClosed.
        flight->result = outcome ? *outcome : Result<std::string>(Error(ErrClosed));
        wakers.swap(flight->wakers);
        // Erasing the slot lets the next query for this key start a new flight.
        flights_.erase(key);
      }
      // Wakers run outside the lock.
      for (auto& wake : wakers) wake();
    });
    Result<std::string> reply = co_await server.Exchange(query, message);
    if (reply && rewrite_ttl) (void)RewriteTtl(*reply, *rewrite_ttl);
    // Only successful replies are cached; a failure is shared with the current waiters and nothing
    // more.
    if (reply) cache_.Put(key, *reply);
    outcome = reply;
    co_return reply;
  }

  // Another query for the same question is in progress: wait for its reply.
  auto ex = co_await net::this_coro::executor;
  // Shared with the waker so the timer outlives this frame if the waker fires late.
  auto timer = std::make_shared<net::steady_timer>(ex, kFlightWait);
  {
    std::lock_guard lock(flights_mu_);
    if (!flight->result) {
      // The waker posts the cancel to this query's executor, because the leader may finish on
      // another one.
      flight->wakers.push_back([ex, timer] { net::post(ex, [timer] { timer->cancel(); }); });
    }
  }
  bool done = false;
  {
    std::lock_guard lock(flights_mu_);
    // Checked again in case the flight ended between the lock above and now; then there is no
    // wait.
    done = flight->result.has_value();
  }
  // The wait ends when the leader's waker cancels the timer, or after kFlightWait (15 s).
  if (!done) (void)co_await timer->async_wait(kAwaitResult);
  std::lock_guard lock(flights_mu_);
  if (!flight->result) co_return Error(ErrTimeout, "waiting for the same query timed out");
  co_return *flight->result;
}

net::awaitable<Result<std::vector<address>>> DnsModule::Lookup(std::string name,
                                                               std::string server_tag,
                                                               option::DomainStrategy strategy) {
  // kAsIs falls back to the module's own strategy.
  if (strategy == option::DomainStrategy::kAsIs) strategy = strategy_;
  Server* server = FindServer(server_tag);
  if (server == nullptr) {
    co_return Error(ErrHostUnreachable, "dns server not found: " + server_tag)
        .Wrap("lookup " + name);
  }
  // A fake address would lead the engine's own connection back into itself.
  if (!server->cacheable()) {
    co_return Error(ErrHostUnreachable, "dns server " + server_tag + " hands out fake addresses")
        .Wrap("lookup " + name);
  }
  std::vector<std::uint16_t> types;
  // ipv4_only asks for A, ipv6_only for AAAA, prefer_ipv6 for AAAA then A, and any other strategy
  // for A then AAAA; addresses are collected in that order.
  if (strategy != option::DomainStrategy::kIpv6Only) types.push_back(kTypeA);
  if (strategy != option::DomainStrategy::kIpv4Only) types.push_back(kTypeAAAA);
  if (strategy == option::DomainStrategy::kPreferIpv6) std::reverse(types.begin(), types.end());
  std::vector<address> out;
  Error last(ErrHostUnreachable, "no such host");
  for (const std::uint16_t type : types) {
    Result<std::string> message = platform::dns::BuildQuery(name + ".", type);
    if (!message)
      co_return Error(ErrHostUnreachable, message.error().message()).Wrap("lookup " + name);
    Result<Query> query = ParseQuery(*message);
    if (!query) co_return Error(ErrHostUnreachable, query.error().message()).Wrap("lookup " + name);
    // Goes through Resolve, sharing the cache and the flights with client queries, with no TTL
    // rewrite.
    Result<std::string> reply = co_await Resolve(*query, *message, *server, std::nullopt);
    if (!reply) {
      last = reply.error();
      continue;
    }
    if (ResponseCode(*reply) != kRcodeSuccess) {
      // A non-success reply is remembered as the last failure under its rcode name.
      last = Error(ErrHostUnreachable, platform::dns::RCodeName(ResponseCode(*reply)));
      continue;
    }
    Result<std::vector<address>> ips = AnswerAddresses(*reply);
    // A reply whose answers cannot be read adds no addresses and records no error.
    if (ips) out.insert(out.end(), ips->begin(), ips->end());
  }
  // Only when no type yielded an address is the last failure returned.
  if (out.empty()) co_return Error(last).Also(ErrHostUnreachable).Wrap("lookup " + name);
  co_return out;
}

}  // namespace engine::dns
