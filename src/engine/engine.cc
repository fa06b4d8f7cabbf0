/*
 * Builds and runs an engine instance from parsed options. Create makes the logger, the inbound
 * plans, the outbounds, the router and the DNS module when the document has DNS servers; it
 * connects the module to the router through hijack and fake-IP hooks and gives every outbound the
 * module's Lookup as its resolver. Start, allowed once, opens the cache file, starts DNS, runs one
 * thread per io_context, enables outgoing-interface binding, starts outbounds in dependency order,
 * then the router, then the inbounds. Any failure in Start, and Close or the destructor, go
 * through StopEverything, which takes things down roughly in reverse and saves the cache file
 * last. All shared state lives in Impl.
 */
#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/limits.h"
#include "engine/dns/cache_file.h"
#include "engine/dns/module.h"
#include "engine/group/selector.h"
#include "engine/group/urltest.h"
#include "engine/core/outgoing_interface.h"
#include "engine/inbound/mixed/mixed.h"
#include "engine/inbound/tun/tun_inbound.h"
#include "engine/option/parse.h"
#include "engine/outbound/builtin.h"
#include "engine/outbound/direct/direct.h"
#include "engine/router/router.h"
#include "engine/tls/fingerprint/tls_client.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

// How long Close waits for open connections to end after closing them, and then for the
// threads to run out of work.
constexpr std::chrono::seconds kDrainLimit{3};
constexpr std::chrono::seconds kStopLimit{2};
// One io_context per thread (core/executors.h); connections are spread over them.
constexpr int kThreads = 2;

// A type the document may name whose runtime this build does not have yet: it parses and is
// created, and refuses to start, so that a document using it never runs half-configured.
class UnavailableOutbound final : public Outbound {
 public:
  // Keeps the detour so that the dependency walk in StartOutbounds still checks that the detour
  // exists.
  UnavailableOutbound(std::string tag, std::string type, std::string detour)
      : tag_(std::move(tag)), type_(std::move(type)), detour_(std::move(detour)) {}

  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination&) override {
    co_return Unavailable();
  }
  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return type_; }
  std::vector<std::string> Dependencies() const override {
    if (detour_.empty()) return {};
    return {detour_};
  }
  // Refusing here makes the engine's Start fail as a whole.
  Result<void> Start(const OutboundLookup&) override { return Unavailable(); }

 private:
  Error Unavailable() const {
    return Error::Msg("outbound type " + type_ + " is not available in this build yet");
  }

  std::string tag_;
  std::string type_;
  std::string detour_;
};

template <typename T>
const std::string& DetourOf(const T& options) {
  return options.detour;
}

// One inbound as created: a mixed listener to bind at start, or a type without a runtime yet.
struct InboundPlan {
  std::string tag;
  std::string type;
  inbound::MixedOptions mixed;  // type "mixed"
  option::TunInbound tun;       // type "tun"
};

// The TUN inbound's settings from its document entry. `stack` names how packets become
// connections; every accepted value runs on the same implementation.
Result<inbound::TunInboundOptions> TunSettings(const std::string& tag, const option::TunInbound& t,
                                               const log::Scope& log) {
  // An empty `stack` is accepted like the named ones.
  if (!t.stack.empty() && t.stack != "system" && t.stack != "gvisor" && t.stack != "mixed") {
    return Error::Msg("unknown stack: " + t.stack);
  }
  if (!t.include_package.empty() || !t.exclude_package.empty()) {
    log.Warn("include_package and exclude_package act only on Android; ignored");
  }
  inbound::TunInboundOptions out;
  out.tag = tag;
  out.interface_name = t.interface_name;
  out.address = t.address;
  out.mtu = t.mtu;
  out.auto_route = t.auto_route;
  out.strict_route = t.strict_route;
  // A zero or negative `udp_timeout` leaves the TUN options' default in place.
  if (t.udp_timeout.count() > 0) {
    out.udp_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(t.udp_timeout);
  }
  return out;
}

// The TLS step of an https URL-test probe: a browser's hello, the system's roots, the URL's host
// as the name. One client per name, made on first use, so the roots are read once rather than on
// every probe.
group::TlsWrapFunc ProbeTls() {
  struct Cache {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const tls::fingerprint::TlsClient>, std::less<>> clients;
  };
  // Shared through the shared_ptr by every copy of the returned function, so all probes use one
  // client map.
  auto cache = std::make_shared<Cache>();
  return [cache](std::unique_ptr<Stream> raw,
                 std::string server_name) -> net::awaitable<Result<std::unique_ptr<Stream>>> {
    std::shared_ptr<const tls::fingerprint::TlsClient> client;
    {
      std::lock_guard lock(cache->mu);
      auto it = cache->clients.find(server_name);
      if (it != cache->clients.end()) client = it->second;
    }
    // The lock is not held while creating, so two probes for a new name may both create a client;
    // emplace keeps the first one stored and each probe still uses its own.
    if (!client) {
      tls::fingerprint::TlsClientConfig config;
      config.server_name = server_name;
      config.alpn = {"http/1.1"};
      Result<std::shared_ptr<const tls::fingerprint::TlsClient>> made =
          tls::fingerprint::TlsClient::Create(std::move(config));
      if (!made) co_return made.error();
      client = *made;
      std::lock_guard lock(cache->mu);
      cache->clients.emplace(server_name, client);
    }
    co_return co_await client->Handshake(std::move(raw));
  };
}

}  // namespace

// The engine's state, shared by Create, Start and StopEverything; `start_called` and `closed` make
// Start and Close one-shot.
struct Instance::Impl {
  // Declared first so that they are destroyed last: every socket and timer below belongs to one
  // of them. The first runs the engine's own work (groups' probes, listeners, DNS); connections
  // go to each in turn.
  std::vector<std::unique_ptr<net::io_context>> contexts = [] {
    std::vector<std::unique_ptr<net::io_context>> v;
    // Concurrency hint 1: each context is run by exactly one thread in Start.
    for (int i = 0; i < kThreads; ++i) v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }();
  net::io_context& io = *contexts.front();
  // Round-robin cursor for SessionExecutors.
  std::atomic<std::size_t> next_context{0};

  std::shared_ptr<log::Logger> logger;
  std::vector<std::unique_ptr<Outbound>> outbounds;  // document order
  std::map<std::string, Outbound*, std::less<>> by_tag;
  // Filled by StartOutbounds only after an outbound's Start succeeds, so StopEverything closes
  // only what actually started.
  std::vector<Outbound*> started;  // start order; closed in reverse
  std::shared_ptr<group::HistoryStore> history = std::make_shared<group::HistoryStore>();
  std::shared_ptr<router::Router> router;
  std::shared_ptr<dns::DnsModule> dns;  // null without a `dns` block
  option::CacheFileOptions cache_file_options;
  std::unique_ptr<dns::CacheFile> cache_file;   // open from Start until the engine stops
  std::mutex selected_mu;                       // guards selected
  std::map<std::string, std::string> selected;  // the selectors' stored choices
  std::vector<InboundPlan> inbound_plans;
  std::vector<std::unique_ptr<inbound::MixedInbound>> mixed;
  std::vector<std::unique_ptr<inbound::TunInbound>> tuns;
  bool auto_detect_interface = false;
  bool outgoing_bound = false;  // auto_detect_interface enabled by Start
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  bool start_called = false;
  bool closed = false;

  // Each call takes the next context in turn: with 2 contexts, sessions go to 0, 1, 0, 1. Relaxed
  // ordering is enough because only the counter's value matters.
  ExecutorPicker SessionExecutors() {
    return [this]() -> net::any_io_executor {
      return contexts[next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size()]
          ->get_executor();
    };
  }

  Outbound* Find(std::string_view tag) const {
    auto it = by_tag.find(tag);
    return it == by_tag.end() ? nullptr : it->second;
  }

  // Appends to `outbounds` and `by_tag`; never fails for an unknown type, which becomes an
  // UnavailableOutbound.
  Result<void> CreateOutbound(const Context& context, std::size_t index, const option::Outbound& o);
  Result<void> StartOutbounds();
  Result<void> OpenCacheFile();
  void SaveCacheFile();
  void StopEverything();
};

// For each built-in outbound type, the decoder is registered under `type.type` before that string
// is moved into the factory map, so the two calls must stay in this order.
Context NewContext() {
  Context context;
  option::RegisterBuiltinDecoders(context.registry);
  for (outbound::OutboundType& type : outbound::BuiltinOutboundTypes()) {
    context.registry.AddOutbound(type.type, type.decode);
    context.outbound_factories.emplace(std::move(type.type), type.create);
  }
  return context;
}

Result<option::Options> Parse(const Context& context, std::string_view json) {
  return option::Parse(context.registry, json);
}

Instance::Instance() : impl_(std::make_unique<Impl>()) {}

// Close is a no-op when already closed, so an explicit Close followed by destruction stops things
// once.
Instance::~Instance() { (void)Close(); }

Result<void> Instance::Impl::CreateOutbound(const Context& context, std::size_t index,
                                            const option::Outbound& o) {
  // Prefix for error messages, e.g. "initialize outbound[2]".
  const std::string where = "initialize outbound[" + std::to_string(index) + "]";
  log::Scope scope(logger, "outbound/" + o.type + "[" + o.tag + "]");
  std::unique_ptr<Outbound> made;
  // direct, selector and urltest are built here; any other type goes to the context's factories
  // and, failing that, to UnavailableOutbound.
  if (std::holds_alternative<option::DirectOutbound>(o.options)) {
    made = std::make_unique<outbound::DirectOutbound>(o.tag);
  } else if (const auto* s = std::get_if<option::SelectorOutbound>(&o.options)) {
    auto r = group::Selector::Create(o.tag, *s, scope);
    if (!r) return r.error().Wrap(where);
    made = std::move(*r);
  } else if (const auto* u = std::get_if<option::UrlTestOutbound>(&o.options)) {
    auto r = group::UrlTest::Create(o.tag, *u, io.get_executor(), ProbeTls(), history, scope);
    if (!r) return r.error().Wrap(where);
    made = std::move(*r);
  } else if (auto f = context.outbound_factories.find(o.type);
             f != context.outbound_factories.end()) {
    auto r = f->second(o, {.tag = o.tag, .log = scope});
    if (!r) return r.error().Wrap(where);
    made = std::move(*r);
  } else {
    std::string detour;
    std::visit(
        [&](const auto& opts) {
          // Only option types with a `detour` member take part; the others leave it empty.
          if constexpr (requires { opts.detour; }) detour = opts.detour;
        },
        o.options);
    made = std::make_unique<UnavailableOutbound>(o.tag, o.type, detour);
  }
  // The raw pointer stays valid because the object stays on the heap when its unique_ptr moves
  // into `outbounds`. With a duplicate tag, `by_tag` keeps the first.
  by_tag.emplace(o.tag, made.get());
  outbounds.push_back(std::move(made));
  return {};
}

// Starts every outbound after the ones it depends on, in document order otherwise.
Result<void> Instance::Impl::StartOutbounds() {
  enum class Mark { kNone, kVisiting, kDone };
  std::map<const Outbound*, Mark> marks;
  std::vector<std::string> path;
  const OutboundLookup lookup = [this](std::string_view tag) { return Find(tag); };

  std::function<Result<void>(Outbound*)> visit = [&](Outbound* out) -> Result<void> {
    // std::map keeps references valid as the recursive calls insert new entries, so `mark` can
    // still be used after them.
    Mark& mark = marks[out];
    if (mark == Mark::kDone) return {};
    if (mark == Mark::kVisiting) {
      std::string cycle;
      auto from = std::find(path.begin(), path.end(), std::string(out->tag()));
      for (auto it = from; it != path.end(); ++it) cycle += *it + " -> ";
      cycle += std::string(out->tag());
      return Error::Msg("circular outbound dependency: " + cycle);
    }
    mark = Mark::kVisiting;
    path.emplace_back(out->tag());
    for (const std::string& dep : out->Dependencies()) {
      Outbound* next = Find(dep);
      if (next == nullptr) {
        return Error::Msg("dependency[" + dep + "] not found for outbound[" +
                          std::string(out->tag()) + "]");
      }
      if (Result<void> r = visit(next); !r) return r;
    }
    path.pop_back();
    // Reached only once every dependency has started; `lookup` lets the outbound find the ones it
    // names.
    if (Result<void> r = out->Start(lookup); !r) {
      return r.error().Wrap("start outbound/" + std::string(out->type()) + "[" +
                            std::string(out->tag()) + "]");
    }
    started.push_back(out);
    marks[out] = Mark::kDone;
    return {};
  };
  for (const std::unique_ptr<Outbound>& out : outbounds) {
    if (Result<void> r = visit(out.get()); !r) return r;
  }
  return {};
}

// Order matters: outbounds must exist before the DNS block, which hands them a resolver, and the
// router is made before the DNS hooks are set on it.
Result<std::unique_ptr<Instance>> Instance::Create(const Context& context,
                                                   const option::Options& options) {
  std::unique_ptr<Instance> instance(new Instance());
  Impl& impl = *instance->impl_;

  log::LogSettings log_settings;
  log_settings.disabled = options.log.disabled;
  log_settings.level = options.log.level;
  log_settings.output = options.log.output;
  log_settings.timestamp = options.log.timestamp;
  Result<std::shared_ptr<log::Logger>> logger = log::Logger::Create(log_settings);
  if (!logger) return logger.error().Wrap("create log factory");
  impl.logger = std::move(*logger);

  for (std::size_t i = 0; i < options.inbounds.size(); ++i) {
    const option::Inbound& in = options.inbounds[i];
    InboundPlan plan{in.tag, in.type, {}, {}};
    if (const auto* t = std::get_if<option::TunInbound>(&in.options)) plan.tun = *t;
    if (const auto* m = std::get_if<option::MixedInbound>(&in.options)) {
      // A mixed inbound needs a listen address; this is checked here rather than in Start.
      if (!m->listen) {
        return Error::Msg("missing listen address")
            .Wrap("initialize inbound[" + std::to_string(i) + "]");
      }
      plan.mixed.tag = in.tag;
      plan.mixed.listen = net::ip::tcp::endpoint(*m->listen, m->listen_port);
    }
    impl.inbound_plans.push_back(std::move(plan));
  }

  for (std::size_t i = 0; i < options.outbounds.size(); ++i) {
    if (Result<void> r = impl.CreateOutbound(context, i, options.outbounds[i]); !r)
      return r.error();
  }

  Result<std::unique_ptr<router::Router>> router =
      router::Router::Create(options.route, log::Scope(impl.logger, "router"));
  if (!router) return router.error().Wrap("initialize router");
  impl.router = std::move(*router);
  impl.auto_detect_interface = options.route.auto_detect_interface;

  // Checked against the document's DNS servers even when there are none, in which case any
  // non-empty name fails.
  std::string resolver = options.route.default_domain_resolver.server;
  if (!resolver.empty() &&
      std::none_of(options.dns.servers.begin(), options.dns.servers.end(),
                   [&](const option::DnsServer& s) { return s.tag == resolver; })) {
    return Error::Msg("default domain resolver not found: " + resolver).Wrap("initialize router");
  }
  // No DNS servers means no module, and then no hijack hooks and no resolver for the outbounds.
  if (!options.dns.servers.empty()) {
    Result<std::shared_ptr<dns::DnsModule>> made =
        dns::DnsModule::Create(options.dns, {log::Scope(impl.logger, "dns"), context.local_dns});
    if (!made) return made.error().Wrap("initialize dns router");
    impl.dns = std::move(*made);
    router::DnsHooks hooks;
    // The pointer stays valid as long as `impl.dns` holds the module.
    hooks.hijack = &impl.dns->hijack();
    // Both hooks hold the store's shared_ptr, so the router can use them regardless of the
    // module's lifetime.
    if (std::shared_ptr<dns::FakeIpStore> fake = impl.dns->fakeip()) {
      hooks.is_fake = [fake](const net::ip::address& ip) { return fake->Contains(ip); };
      hooks.fake_name = [fake](const net::ip::address& ip) { return fake->Lookup(ip); };
    }
    impl.router->SetDns(std::move(hooks));

    // The engine's own lookups (node servers, direct destinations) go to one server directly,
    // never through the rules, so they never get a fake address.
    if (resolver.empty()) resolver = impl.dns->SoleServer();
    if (resolver.empty()) {
      log::Scope(impl.logger, "dns")
          .Warn("no default_domain_resolver: the engine's own lookups use the system's resolver");
    } else {
      ResolverOptions lookups;
      const option::DomainStrategy strategy = options.route.default_domain_resolver.strategy;
      // Holds the module's shared_ptr, so the module lives as long as any outbound keeps this
      // resolver.
      lookups.lookup = [module = impl.dns, resolver, strategy](const std::string& name) {
        return module->Lookup(name, resolver, strategy);
      };
      for (const std::unique_ptr<Outbound>& out : impl.outbounds) out->SetResolver(lookups);
    }
  }
  // Only kept here; OpenCacheFile acts on it in Start.
  impl.cache_file_options = options.experimental.cache_file;
  return instance;
}

Result<void> Instance::Start() {
  Impl& impl = *impl_;
  // Start is one-shot, even when the first call failed.
  if (impl.start_called) return Error::Msg("engine already started");
  impl.start_called = true;
  // Each proxied connection holds two descriptors; the default soft limit (1024) caps a busy
  // browser well before the system would.
  RaiseDescriptorLimit();

  if (Result<void> r = impl.logger->Start(); !r) return r.error().Wrap("start logger");
  // Opened before DNS starts so that restored fake-IP pools are in place before any query is
  // answered.
  if (Result<void> r = impl.OpenCacheFile(); !r) {
    impl.StopEverything();
    return r.error();
  }
  if (impl.dns) {
    if (Result<void> r = impl.dns->Start(); !r) {
      impl.StopEverything();
      return r.error();
    }
  }
  // The threads run before the outbounds start: a URL-test group begins its first round in the
  // background as it starts.
  for (const auto& context : impl.contexts) {
    impl.work.push_back(net::make_work_guard(*context));
    impl.threads.emplace_back([io = context.get()] { io->run(); });
  }

  // Every failure from here on must also stop the threads that are now running, hence one shared
  // path.
  auto fail = [&impl](Error e) -> Result<void> {
    impl.StopEverything();
    return e;
  };
  if (impl.auto_detect_interface) {
    if (Result<void> r = EnableOutgoingInterface(); !r) {
      return fail(r.error().Wrap("auto detect interface"));
    }
    impl.outgoing_bound = true;
  }

  if (Result<void> r = impl.StartOutbounds(); !r) return fail(r.error());
  // The first outbound in document order, or "" when there are none, is handed to the router's
  // Start.
  const std::string first = impl.outbounds.empty() ? "" : std::string(impl.outbounds[0]->tag());
  if (Result<void> r =
          impl.router->Start([&impl](std::string_view tag) { return impl.Find(tag); }, first);
      !r) {
    return fail(r.error());
  }

  for (const InboundPlan& plan : impl.inbound_plans) {
    const std::string context = "start inbound/" + plan.type + "[" + plan.tag + "]";
    if (plan.type == "tun") {
      const log::Scope scope(impl.logger, "inbound/tun[" + plan.tag + "]");
      Result<inbound::TunInboundOptions> settings = TunSettings(plan.tag, plan.tun, scope);
      if (!settings) return fail(settings.error().Wrap(context));
      std::shared_ptr<router::Router> router = impl.router;
      // The callbacks hold the router's shared_ptr, keeping it alive while the inbound holds them.
      inbound::TunConnectFunc connect = [router](Metadata meta, inbound::TunPeekFunc peek) {
        return router->Connect(std::move(meta), std::move(peek));
      };
      inbound::TunConnectPacketFunc connect_packet = [router](Metadata meta,
                                                              std::span<const std::uint8_t> packet) {
        return router->ConnectPacket(std::move(meta), {packet.begin(), packet.end()});
      };
      settings->session_executor = impl.SessionExecutors();
      Result<std::unique_ptr<inbound::TunInbound>> in =
          inbound::TunInbound::Start(impl.io.get_executor(), std::move(*settings),
                                     std::move(connect), std::move(connect_packet), scope);
      if (!in) return fail(in.error().Wrap(context));
      impl.tuns.push_back(std::move(*in));
      continue;
    }
    // Any type other than tun or mixed fails the start.
    if (plan.type != "mixed") {
      return fail(Error::Msg("inbound type " + plan.type + " is not available in this build yet")
                      .Wrap(context));
    }
    std::shared_ptr<router::Router> router = impl.router;
    ConnectFunc connect = [router](const Metadata& meta, PeekFunc peek) {
      return router->Connect(meta, std::move(peek));
    };
    inbound::MixedOptions mixed = plan.mixed;
    mixed.session_executor = impl.SessionExecutors();
    mixed.connect_packet = [router](const Metadata& meta, std::span<const std::uint8_t> packet) {
      return router->ConnectPacket(meta, {packet.begin(), packet.end()});
    };
    Result<std::unique_ptr<inbound::MixedInbound>> in =
        inbound::MixedInbound::Listen(impl.io.get_executor(), std::move(mixed), std::move(connect));
    if (!in) return fail(in.error().Wrap(context));
    impl.mixed.push_back(std::move(*in));
  }
  // Start is called on mixed listeners only after every inbound was created, so a failure above
  // stops the engine before this is reached.
  for (const auto& in : impl.mixed) in->Start();
  return {};
}

// Opens the cache file and gives the selectors and the fake-IP pools what it kept.
Result<void> Instance::Impl::OpenCacheFile() {
  if (!cache_file_options.enabled) return {};
  Result<std::unique_ptr<dns::CacheFile>> file =
      dns::CacheFile::Open(cache_file_options.path, log::Scope(logger, "cache-file"));
  if (!file) return file.error();
  cache_file = std::move(*file);
  // Captured raw by the callbacks; StopEverything clears the fake-IP observer before resetting the
  // file.
  dns::CacheFile* raw = cache_file.get();
  selected = raw->loaded().selected;
  for (const std::unique_ptr<Outbound>& out : outbounds) {
    auto* selector = dynamic_cast<group::Selector*>(out.get());
    if (selector == nullptr) continue;
    const std::string tag(selector->tag());
    if (auto it = selected.find(tag); it != selected.end()) selector->SetStoredChoice(it->second);
    selector->SetOnSelect([this, raw, tag](const std::string& member) {
      {
        std::lock_guard lock(selected_mu);
        selected[tag] = member;
      }
      raw->AppendSelected(tag, member);
    });
  }
  const std::shared_ptr<dns::FakeIpStore> fake = dns ? dns->fakeip() : nullptr;
  if (fake && cache_file_options.store_fakeip) {
    fake->Restore(raw->loaded().fakeip);
    fake->SetObserver([raw](const std::string& name, bool v6, std::uint64_t offset) {
      raw->AppendFakeIp(v6, offset, name);
    });
  }
  SaveCacheFile();
  return {};
}

// Writes the whole state (the cursors included) in place of the journal so far.
void Instance::Impl::SaveCacheFile() {
  if (!cache_file) return;
  dns::CacheData data;
  {
    std::lock_guard lock(selected_mu);
    data.selected = selected;
  }
  const std::shared_ptr<dns::FakeIpStore> fake = dns ? dns->fakeip() : nullptr;
  if (fake && cache_file_options.store_fakeip) data.fakeip = fake->Snapshot();
  if (Result<void> r = cache_file->Rewrite(data); !r) {
    log::Scope(logger, "cache-file").Error(r.error().message());
  }
}

// Order matters: inbounds close first, and they and their sessions share one 3 s drain deadline;
// then interface binding is undone, outbounds close in reverse start order, the work guards go so
// the contexts can finish on their own, with a forced stop after 2 s. The cache file is saved only
// after the threads have joined, so nothing adds to it during the final write; the logger closes
// last.
void Instance::Impl::StopEverything() {
  for (const auto& in : tuns) in->Close();
  for (const auto& in : mixed) in->Close();
  const Clock::time_point drain_until = Clock::now() + kDrainLimit;
  for (const auto& in : mixed) {
    while (in->active_sessions() > 0 && Clock::now() < drain_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (const auto& in : tuns) {
    while (in->active() > 0 && Clock::now() < drain_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (outgoing_bound) DisableOutgoingInterface();
  outgoing_bound = false;
  for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->Close();
  started.clear();
  // Let the threads run out of work by themselves, so that no coroutine is left suspended; a
  // stuck operation (a name lookup, say) is cut off after a bounded wait.
  work.clear();
  const Clock::time_point stop_until = Clock::now() + kStopLimit;
  auto all_stopped = [this] {
    return std::all_of(contexts.begin(), contexts.end(),
                       [](const auto& c) { return c->stopped(); });
  };
  // With no threads (Start failed before launching them), there is nothing to wait for.
  while (!threads.empty() && !all_stopped() && Clock::now() < stop_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stops any context still running after the wait so that the joins below cannot hang.
  for (const auto& context : contexts) context->stop();
  for (std::thread& t : threads) t.join();
  threads.clear();
  if (cache_file) {
    // Cleared first so that nothing appends to the journal while it is rewritten and closed.
    if (dns && dns->fakeip()) dns->fakeip()->SetObserver(nullptr);
    SaveCacheFile();
    cache_file->Close();
    cache_file.reset();
  }
  if (logger) logger->Close();
}

Result<void> Instance::Close() {
  Impl& impl = *impl_;
  // Only the first call stops anything; later calls return success at once.
  if (impl.closed) return {};
  impl.closed = true;
  impl.StopEverything();
  return {};
}

Outbound* Instance::FindOutbound(std::string_view tag) const { return impl_->Find(tag); }

// Null before the router exists or when it has no default outbound.
Outbound* Instance::DefaultOutbound() const {
  if (impl_->router && impl_->router->default_outbound() != nullptr) {
    return impl_->router->default_outbound();
  }
  return nullptr;
}

std::optional<net::ip::tcp::endpoint> Instance::MixedEndpoint() const {
  if (impl_->mixed.empty()) return std::nullopt;
  // Only the first mixed inbound's bound endpoint is reported; empty when none is listening.
  return impl_->mixed.front()->local_endpoint();
}

}  // namespace engine
