#include "engine/group/urltest.h"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/strings.h"
#include "engine/core/clock.h"
#include "engine/core/timeout.h"
#include "engine/group/connection_set.h"

namespace engine::group {
namespace {

using Clock = EngineClock;
using std::chrono::milliseconds;

// A response head longer than this is not a plausible answer to a probe.
constexpr std::size_t kMaxResponseHead = 64 * 1024;
// A failed dial starts a round early only when the last round began at least this long ago, so
// a burst of failing connections costs one round, not one each.
constexpr std::chrono::seconds kEarlyRoundSpacing{2};
// Connections through the current member that end (or fail) in a row before a single byte came
// back count as one failed dial: the node accepts connections but carries nothing.
constexpr int kDeadConnectionsToFail = 3;

// Member types whose handshake completes with the first write (the request header travels with
// the client's first bytes): their Dial returns after TCP and TLS set-up only.
bool DefersHandshake(const Outbound& member) {
  return member.type() == "trojan" || member.type() == "vless";
}

// What one measurement sends, and where: derived once from the URL at create time.
struct ProbeTarget {
  Destination dest;
  bool tls = false;
  std::string server_name;  // the URL's host, without brackets
  std::string request;      // the whole HEAD request
};

Result<ProbeTarget> ParseProbeUrl(std::string_view url) {
  auto fail = [url](std::string_view why) {
    return Error::Msg("parse url " + base::Quote(url) + ": " + std::string(why));
  };
  // The URL ends up in a request line: no spaces or control characters.
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return fail("invalid character in url");
  }
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("missing scheme");
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  ProbeTarget target;
  std::uint16_t default_port = 0;
  if (scheme == "https") {
    target.tls = true;
    default_port = 443;
  } else if (scheme == "http") {
    default_port = 80;
  } else {
    return fail("unsupported scheme " + base::Quote(scheme));
  }

  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user information plays no part in a probe
  }

  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail("invalid port");
    if (!after.empty()) port_text = after.substr(1);
    bracketed = true;
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("invalid host");
  }
  if (host.empty()) return fail("missing host");

  std::uint16_t port = default_port;
  if (!port_text.empty()) {
    unsigned long value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || value > 65535)
        return fail("invalid port " + base::Quote(port_text));
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("invalid port " + base::Quote(port_text));
    port = static_cast<std::uint16_t>(value);
  }

  boost::system::error_code ec;
  const net::ip::address ip = net::ip::make_address(std::string(host), ec);
  if (bracketed && (ec || !ip.is_v6())) return fail("invalid host");
  target.server_name = std::string(host);
  target.dest = ec ? Destination::Name(std::string(host), port) : Destination::Address(ip, port);

  tail = tail.substr(0, tail.find('#'));
  std::string path =
      tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  std::string host_header = bracketed ? "[" + std::string(host) + "]" : std::string(host);
  if (port != default_port) host_header += ":" + std::to_string(port);
  target.request = "HEAD " + path + " HTTP/1.1\r\nHost: " + host_header +
                   "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  return target;
}

// The completion of a detached background task: a stray exception becomes one log line.
auto LogException(log::Scope log, std::string what) {
  return [log = std::move(log), what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.Error(what + ": " + ex.what());
    } catch (...) {
      log.Error(what + ": unknown exception");
    }
  };
}

}  // namespace

struct UrlTest::Core {
  Core(std::string tag_in, const option::UrlTestOutbound& options, ProbeTarget target_in,
       net::any_io_executor executor, TlsWrapFunc tls_wrap_in,
       std::shared_ptr<HistoryStore> history_in, log::Scope log_in)
      : tag(std::move(tag_in)),
        tags(options.outbounds),
        target(std::move(target_in)),
        interval(options.interval.count() != 0
                     ? std::chrono::duration_cast<Clock::duration>(options.interval)
                     : Clock::duration(kDefaultInterval)),
        idle_timeout(options.idle_timeout.count() != 0
                         ? std::chrono::duration_cast<Clock::duration>(options.idle_timeout)
                         : Clock::duration(kDefaultIdleTimeout)),
        tolerance(options.tolerance != 0 ? milliseconds(options.tolerance) : kDefaultTolerance),
        tls_wrap(std::move(tls_wrap_in)),
        history(std::move(history_in)),
        log(std::move(log_in)),
        strand(net::make_strand(executor)),
        timer(strand),
        stop(strand, Clock::time_point::max()),
        round_end(strand, Clock::time_point::max()) {
    if (options.interrupt_exist_connections) connections = std::make_shared<ConnectionSet>();
  }

  // The member the choosing rule gives: starting from `current` when it has a result, each
  // member with a result in list order replaces the running best when the best is more than
  // `tolerance` slower. Empty when no member has a result.
  // REQUIRES: mu held.
  // With `udp`, only members that carry UDP take part.
  std::optional<std::size_t> ChooseLocked(std::optional<std::size_t> current,
                                          bool udp = false) const {
    std::optional<std::size_t> best;
    milliseconds best_delay{};
    if (current && (!udp || members[*current]->SupportsUdp())) {
      if (std::optional<ProbeResult> r = history->Load(tags[*current])) {
        best = current;
        best_delay = r->delay;
      }
    }
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (udp && !members[i]->SupportsUdp()) continue;
      std::optional<ProbeResult> r = history->Load(tags[i]);
      if (!r) continue;
      if (!best || best_delay - r->delay > tolerance) {
        best = i;
        best_delay = r->delay;
      }
    }
    return best;
  }

  // The member new connections use. REQUIRES: mu held.
  std::size_t CurrentLocked() const {
    if (chosen) return *chosen;
    return ChooseLocked(std::nullopt).value_or(0);
  }

  // The member new UDP flows use: the choosing rule among the members that carry UDP, starting
  // from the member TCP uses; without results the first of them. Empty when none carries UDP.
  // REQUIRES: mu held.
  std::optional<std::size_t> CurrentUdpLocked() const {
    if (std::optional<std::size_t> best = ChooseLocked(CurrentLocked(), true)) return best;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i]->SupportsUdp()) return i;
    }
    return std::nullopt;
  }

  // With no measurement at all (the probe's host is unreachable from this network, say), the
  // member that fails longest ago — one that never failed first, in list order after `failed` —
  // so that one dead member cannot hold the whole group while another one works.
  // REQUIRES: mu held.
  std::size_t NextAfterFailureLocked(std::size_t failed) const {
    std::size_t pick = failed;
    std::optional<Clock::time_point> pick_failed = failed_at[failed];
    for (std::size_t step = 1; step < tags.size(); ++step) {
      const std::size_t i = (failed + step) % tags.size();
      const std::optional<Clock::time_point>& at = failed_at[i];
      if (!at) return i;
      if (pick_failed && *at < *pick_failed) {
        pick = i;
        pick_failed = at;
      }
    }
    return pick;
  }

  // Re-runs the choice from the results there are. `failed` is the member whose dial just
  // failed: without any result the group then moves on from it; otherwise, without results, the
  // choice is kept.
  void Rechoose(std::optional<std::size_t> failed = std::nullopt) {
    std::string switched;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      const std::size_t before = CurrentLocked();
      if (failed) failed_at[*failed] = Clock::now();
      std::optional<std::size_t> best = ChooseLocked(chosen);
      if (!best && failed && *failed == before) best = NextAfterFailureLocked(*failed);
      if (!best) return;
      chosen = best;
      if (*best != before) switched = tags[*best];
    }
    if (switched.empty()) return;
    log.Info("switched to " + switched);
    if (connections) connections->CloseAll();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu);
    return closed;
  }

  // A connection through `index` received data: its run of dead connections ends.
  void ConnectionAlive(std::size_t index) {
    std::lock_guard lock(mu);
    dead_streak[index] = 0;
  }
  // A connection through `index` ended before any data came back. True when that completes a
  // run of kDeadConnectionsToFail while `index` is the member in use.
  bool ConnectionDied(std::size_t index) {
    std::lock_guard lock(mu);
    if (++dead_streak[index] < kDeadConnectionsToFail) return false;
    dead_streak[index] = 0;
    return !closed && index == CurrentLocked();
  }

  const std::string tag;
  const std::vector<std::string> tags;
  const ProbeTarget target;
  const Clock::duration interval;
  const Clock::duration idle_timeout;
  const milliseconds tolerance;
  const TlsWrapFunc tls_wrap;
  const std::shared_ptr<HistoryStore> history;
  const log::Scope log;
  std::shared_ptr<ConnectionSet> connections;  // null unless interrupt_exist_connections
  std::vector<Outbound*> members;  // parallel to tags; set by Start before any other use

  net::strand<net::any_io_executor> strand;
  // Used only on `strand`.
  EngineTimer timer;      // the periodic rounds
  EngineTimer stop;       // set to expire by Close; a running round races it
  EngineTimer round_end;  // cancelled when a round ends, waking RunRound
  bool round_running = false;
  Clock::time_point last_round_start{};

  mutable std::mutex mu;
  // Guarded by mu: the choice (empty until a round or a failed dial sets it), the time of the
  // last Dial (or of Start), whether the periodic loop runs, and whether Close was called.
  std::optional<std::size_t> chosen;
  // When a dial through each member last failed; parallel to tags.
  std::vector<std::optional<Clock::time_point>> failed_at =
      std::vector<std::optional<Clock::time_point>>(tags.size());
  // Connections in a row through each member that ended before any data; parallel to tags.
  std::vector<int> dead_streak = std::vector<int>(tags.size());
  Clock::time_point last_activity{};
  bool loop_running = false;
  bool closed = false;
};

namespace {

using Core = UrlTest::Core;

// One measurement of `member`: the delay from the start of the dial to the response head.
net::awaitable<Result<milliseconds>> Measure(const Core& c, Outbound& member) {
  co_await net::this_coro::throw_if_cancelled(false);  // see Worker
  // A delay is real time, whatever the engine's clock does.
  using Real = std::chrono::steady_clock;
  Real::time_point start = Real::now();
  Result<std::unique_ptr<Stream>> dialed = co_await member.Dial(c.target.dest);
  if (!dialed) co_return dialed.error();
  // The member's own set-up is done; what follows is the round trip the delay is meant to show.
  if (DefersHandshake(member)) start = Real::now();
  std::unique_ptr<Stream> stream = std::move(*dialed);
  if (c.target.tls) {
    if (!c.tls_wrap) co_return Error::Msg("tls is not available for the probe");
    Result<std::unique_ptr<Stream>> wrapped =
        co_await c.tls_wrap(std::move(stream), c.target.server_name);
    if (!wrapped) co_return wrapped.error();
    stream = std::move(*wrapped);
  }
  if (Result<std::size_t> w = co_await stream->Write(net::buffer(c.target.request)); !w) {
    co_return w.error();
  }
  std::string head;
  std::array<char, 1024> chunk;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxResponseHead) co_return Error::Msg("HTTP response head too large");
    Result<std::size_t> n = co_await stream->ReadSome(net::buffer(chunk));
    if (!n) co_return n.error();
    if (*n == 0) co_return Error(ErrUnexpectedEof).Wrap("read HTTP response");
    head.append(chunk.data(), *n);
  }
  if (head.compare(0, 5, "HTTP/") != 0) co_return Error::Msg("malformed HTTP response");
  stream->Close();
  co_return std::chrono::duration_cast<milliseconds>(Real::now() - start);
}

// Takes members off `todo` until none is left. REQUIRES: runs on the core's strand, with `todo`
// and `next` owned by the awaiting round.
net::awaitable<void> Worker(std::shared_ptr<Core> self, const std::vector<std::size_t>& todo,
                            std::size_t& next) {
  // A round cut short by Close cancels its workers. They see that as error values and stop at
  // the next check rather than as exceptions thrown from every later co_await.
  co_await net::this_coro::throw_if_cancelled(false);
  Core& c = *self;
  while (next < todo.size() && !c.IsClosed()) {
    const std::size_t index = todo[next++];
    const std::string& tag = c.tags[index];
    Result<milliseconds> r =
        co_await WithTimeout(Measure(c, *c.members[index]), kProbeTimeout, "probe");
    // A round cut short by Close leaves the results as they were.
    if (c.IsClosed()) co_return;
    if (r) {
      c.history->Store(tag, ProbeResult{Clock::now(), *r});
      c.log.Debug("probe " + tag + ": " + std::to_string(r->count()) + "ms");
    } else {
      c.history->Delete(tag);
      c.log.Debug("probe " + tag + ": " + r.error().message());
    }
  }
}

net::awaitable<void> Workers(std::shared_ptr<Core> self, const std::vector<std::size_t>& todo,
                             std::size_t& next, std::size_t count) {
  using namespace net::experimental::awaitable_operators;
  co_await net::this_coro::throw_if_cancelled(false);  // see Worker
  if (count <= 1) {
    co_await Worker(self, todo, next);
  } else {
    co_await (Worker(self, todo, next) && Workers(self, todo, next, count - 1));
  }
}

// One round; `all` measures members whose result is still fresh too. REQUIRES: runs on the
// core's strand.
net::awaitable<void> Round(std::shared_ptr<Core> self, bool all) {
  using namespace net::experimental::awaitable_operators;
  Core& c = *self;
  if (c.round_running || c.IsClosed()) co_return;
  c.round_running = true;
  const Clock::time_point now = Clock::now();
  c.last_round_start = now;
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < c.tags.size(); ++i) {
    // A member listed twice is measured once.
    if (std::find(c.tags.begin(), c.tags.begin() + static_cast<std::ptrdiff_t>(i), c.tags[i]) !=
        c.tags.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    if (!all) {
      std::optional<ProbeResult> r = c.history->Load(c.tags[i]);
      if (r && now - r->time < c.interval) continue;
    }
    todo.push_back(i);
  }
  if (!todo.empty()) {
    std::size_t next = 0;
    co_await (Workers(self, todo, next, std::min(todo.size(), kMaxParallelProbes)) ||
              c.stop.async_wait(kAwaitResult));
  }
  c.round_running = false;
  c.Rechoose();
  c.round_end.cancel();
}

// RunRound's work. REQUIRES: runs on the core's strand.
net::awaitable<void> RequestedRound(std::shared_ptr<Core> self) {
  Core& c = *self;
  // Bounded: each wait ends with a round, and a closed group starts none.
  while (c.round_running && !c.IsClosed()) co_await c.round_end.async_wait(kAwaitResult);
  co_await Round(self, true);
}

// The periodic rounds while the group is in use. REQUIRES: runs on the core's strand; at most
// one at a time (loop_running).
net::awaitable<void> Loop(std::shared_ptr<Core> self, bool round_now) {
  Core& c = *self;
  if (round_now) co_await Round(self, false);
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      if (c.closed) break;
    }
    // No suspension between the check above and the wait: Close's cancellation, which runs on
    // this strand, comes after the wait has begun.
    c.timer.expires_after(c.interval);
    co_await c.timer.async_wait(kAwaitResult);
    {
      std::lock_guard lock(c.mu);
      if (c.closed) break;
      if (Clock::now() - c.last_activity >= c.idle_timeout) {
        c.loop_running = false;
        c.log.Debug("idle: periodic rounds stopped");
        co_return;
      }
    }
    co_await Round(self, false);
  }
  std::lock_guard lock(c.mu);
  c.loop_running = false;
}

// A member failed for new connections (a dial, or a run of dead connections): its result goes,
// the group chooses again at once, and a round starts early to find out how the others do.
void FailMember(const std::shared_ptr<Core>& self, std::size_t index) {
  self->history->Delete(self->tags[index]);
  self->Rechoose(index);
  net::post(self->strand, [self] {
    if (self->round_running || Clock::now() - self->last_round_start < kEarlyRoundSpacing) {
      return;
    }
    net::co_spawn(self->strand, Round(self, false), LogException(self->log, "early round"));
  });
}

// A connection through a member, watched until its first read: data means the member carries
// traffic; the end of stream or an error first counts against it. Later reads go straight
// through, without a frame of their own.
class WatchedStream final : public Stream {
 public:
  WatchedStream(std::shared_ptr<Core> core, std::size_t member, std::unique_ptr<Stream> next)
      : core_(std::move(core)), member_(member), next_(std::move(next)) {}

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    if (settled_) return next_->ReadSome(buf);
    return FirstRead(buf);
  }
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    return next_->Write(buf);
  }
  net::awaitable<Result<void>> WaitReadable() override { return next_->WaitReadable(); }
  net::awaitable<Result<void>> ShutdownWrite() override { return next_->ShutdownWrite(); }
  void Close() override {
    settled_ = true;  // ended from our side: says nothing about the member
    next_->Close();
  }

 private:
  net::awaitable<Result<std::size_t>> FirstRead(net::mutable_buffer buf) {
    Result<std::size_t> r = co_await next_->ReadSome(buf);
    if (settled_) co_return r;
    settled_ = true;
    const bool closed_here = !r && r.error().Is(ErrClosed);
    if (r && *r > 0) {
      core_->ConnectionAlive(member_);
    } else if (!closed_here && core_->ConnectionDied(member_)) {
      core_->log.Error("connections through " + core_->tags[member_] +
                       " end before any data: choosing again");
      FailMember(core_, member_);
    }
    co_return r;
  }

  std::shared_ptr<Core> core_;
  std::size_t member_;
  std::unique_ptr<Stream> next_;
  bool settled_ = false;  // the first read has been judged, or the stream closed
};

}  // namespace

Result<std::unique_ptr<UrlTest>> UrlTest::Create(
    std::string tag, const option::UrlTestOutbound& options, net::any_io_executor executor,
    TlsWrapFunc tls_wrap, std::shared_ptr<HistoryStore> history, log::Scope log) {
  if (options.outbounds.empty()) return Error::Msg("missing tags");
  Result<ProbeTarget> target =
      ParseProbeUrl(options.url.empty() ? kDefaultProbeURL : std::string_view(options.url));
  if (!target) return target.error();
  if (!history) history = std::make_shared<HistoryStore>();
  auto core =
      std::make_shared<Core>(std::move(tag), options, std::move(*target), std::move(executor),
                             std::move(tls_wrap), std::move(history), std::move(log));
  return std::unique_ptr<UrlTest>(new UrlTest(std::move(core)));
}

UrlTest::~UrlTest() { Close(); }

std::string_view UrlTest::tag() const { return core_->tag; }

std::vector<std::string> UrlTest::All() const { return core_->tags; }

Result<void> UrlTest::Start(const OutboundLookup& lookup) {
  Core& c = *core_;
  if (c.interval > c.idle_timeout) {
    return Error::Msg("interval must be less or equal than idle_timeout");
  }
  std::vector<Outbound*> members;
  for (const std::string& t : c.tags) {
    Outbound* member = lookup(t);
    if (member == nullptr) return Error::Msg("outbound not found: " + t);
    members.push_back(member);
  }
  c.members = std::move(members);
  {
    std::lock_guard lock(c.mu);
    c.last_activity = Clock::now();
  }
  net::co_spawn(c.strand, Round(core_, false), LogException(c.log, "first round"));
  return {};
}

void UrlTest::Close() {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return;
    c.closed = true;
  }
  if (c.members.empty()) return;  // never started: nothing runs in the background
  net::post(c.strand, [self = core_] {
    self->timer.cancel();
    self->round_end.cancel();
    // Expired for good: a round waiting on it ends now, and one about to wait ends at once.
    self->stop.expires_at(Clock::time_point{});
  });
}

std::string UrlTest::Now() const {
  std::lock_guard lock(core_->mu);
  return core_->tags[core_->CurrentLocked()];
}

net::awaitable<void> UrlTest::RunRound() {
  if (core_->members.empty()) co_return;
  co_await net::co_spawn(core_->strand, RequestedRound(core_), net::use_awaitable);
}

namespace {

// Records a use of the group, starting the periodic rounds when they are not running. Returns
// the member `pick` gives. REQUIRES: the group has started.
template <typename Pick>
auto MarkUsed(const std::shared_ptr<Core>& self, Pick pick) {
  Core& c = *self;
  bool start_loop = false;
  bool round_now = false;
  std::unique_lock lock(c.mu);
  auto picked = pick();
  const Clock::time_point now = Clock::now();
  if (!c.loop_running && !c.closed) {
    c.loop_running = true;
    start_loop = true;
    round_now = now - c.last_activity >= c.interval;
  }
  c.last_activity = now;
  lock.unlock();
  if (start_loop) {
    net::co_spawn(c.strand, Loop(self, round_now), LogException(c.log, "periodic rounds"));
  }
  return picked;
}

}  // namespace

bool UrlTest::SupportsUdp() const {
  return std::any_of(core_->members.begin(), core_->members.end(),
                     [](const Outbound* m) { return m->SupportsUdp(); });
}

net::awaitable<Result<std::unique_ptr<PacketConn>>> UrlTest::ListenPacket(const Destination& dest) {
  std::shared_ptr<Core> self = core_;
  Core& c = *self;
  if (c.members.empty()) co_return Error::Msg("outbound/urltest[" + c.tag + "] is not started");
  std::optional<std::size_t> index = MarkUsed(self, [&c] { return c.CurrentUdpLocked(); });
  if (!index) co_return Error(ErrNetworkNotSupported, "UDP is not supported by outbound: " + c.tag);

  // As for dials: a member that fails to open the flow hands it on to the next member that
  // carries UDP; each member is tried once.
  std::vector<std::size_t> tried;
  for (;;) {
    const std::string& member = c.tags[*index];
    Result<std::unique_ptr<PacketConn>> conn = co_await c.members[*index]->ListenPacket(dest);
    if (conn) {
      if (!c.connections) co_return conn;
      co_return c.connections->Track(std::move(*conn), co_await net::this_coro::executor);
    }
    // Cancelled from our side, or refused for this destination alone (vision keeps QUIC off
    // port 443): nothing against the member.
    const bool member_failed =
        !conn.error().Is(ErrClosed) && !conn.error().Is(ErrNetworkNotSupported);
    tried.push_back(*index);
    if (member_failed) FailMember(self, *index);
    {
      std::lock_guard lock(c.mu);
      const auto untried = [&tried](std::size_t i) {
        return std::find(tried.begin(), tried.end(), i) == tried.end();
      };
      index = c.CurrentUdpLocked();
      if (index && !untried(*index)) {
        // No other member has a result: the first untried one that carries UDP.
        index.reset();
        for (std::size_t i = 0; i < c.members.size() && !index; ++i) {
          if (c.members[i]->SupportsUdp() && untried(i)) index = i;
        }
      }
    }
    const bool again = member_failed && !c.IsClosed() && index;
    if (!again) {
      c.log.Error("open packet connection through " + member + ": " + conn.error().message());
      co_return conn.error();
    }
    c.log.Warn("open packet connection through " + member + ": " + conn.error().message() +
               "; trying " + c.tags[*index]);
  }
}

net::awaitable<Result<std::unique_ptr<Stream>>> UrlTest::Dial(const Destination& dest) {
  std::shared_ptr<Core> self = core_;
  Core& c = *self;
  if (c.members.empty()) co_return Error::Msg("outbound/urltest[" + c.tag + "] is not started");
  std::size_t index = MarkUsed(self, [&c] { return c.CurrentLocked(); });

  // The client has had no answer yet, so a member that fails to dial hands this same
  // connection on to the member the group chooses next; each member is tried once.
  std::vector<std::string_view> tried;
  for (;;) {
    const std::string& member = c.tags[index];
    tried.push_back(member);
    Result<std::unique_ptr<Stream>> stream = co_await c.members[index]->Dial(dest);
    if (stream) {
      std::unique_ptr<Stream> watched =
          std::make_unique<WatchedStream>(self, index, std::move(*stream));
      if (!c.connections) co_return watched;
      co_return c.connections->Track(std::move(watched), co_await net::this_coro::executor);
    }
    // A dial cancelled from our side says nothing about the member.
    if (stream.error().Is(ErrClosed)) co_return stream.error();
    FailMember(self, index);
    {
      std::lock_guard lock(c.mu);
      index = c.CurrentLocked();
    }
    const bool again =
        !c.IsClosed() && std::find(tried.begin(), tried.end(), c.tags[index]) == tried.end();
    if (!again) {
      c.log.Error("dial through " + member + ": " + stream.error().message());
      co_return stream.error();
    }
    c.log.Warn("dial through " + member + ": " + stream.error().message() + "; trying " +
               c.tags[index]);
  }
}

}  // namespace engine::group
