/*
 * Starts and stops the two loopback servers. Start binds both listeners on system-chosen ports and
 * builds one shared pin and address source. It wires the bridge and the TLS front to that source
 * and the same dialer, then runs each serve loop on its own thread. Stop takes all state out under
 * mu_, then closes, joins and drains without holding the lock. The threads capture shared_ptrs, so
 * the listeners and handlers stay alive after the Service drops its own references.
 */
#include "altls/service/service.h"

#include <algorithm>

#include "altls/front/front.h"

namespace altls {
namespace {

// The pin source the bridge and the front share: the chain first when configured, else the
// resolver; addresses always from the resolver. Owns what it reads from, so connections still
// being served after Stop keep a valid source.
class SharedSource final : public PinSource, public AddrSource {
 public:
  // first_ keeps raw pointers to the owned resolver and chain, which live as long as this object.
  // If there is no chain, first_.Chain is null and PinsFor never calls first_.
  SharedSource(std::shared_ptr<ResolverPins> resolver, std::shared_ptr<ChainPins> chain)
      : resolver_(std::move(resolver)), chain_(std::move(chain)) {
    first_.Chain = chain_.get();
    first_.Addr = resolver_.get();
  }
  base::Result<PinSet> PinsFor(const Context& ctx, std::string_view name) override {
    return chain_ ? first_.PinsFor(ctx, name) : resolver_->PinsFor(ctx, name);
  }
  base::Result<std::string> AddrFor(const Context& ctx, std::string_view name) override {
    return resolver_->AddrFor(ctx, name);
  }

 private:
  std::shared_ptr<ResolverPins> resolver_;
  std::shared_ptr<ChainPins> chain_;
  ChainFirst first_;
};

}  // namespace

// Joins the serve threads before the std::thread members are destroyed, because destroying a
// joinable thread terminates the program.
Service::~Service() { Stop(); }

base::Result<> Service::Start() {
  std::lock_guard lock(mu_);
  if (running_) return {};
  // Checked before binding, so nothing is bound when this error is returned.
  if (ResolverAddr.empty()) {
    return base::Error::Msg(
        "altls: no resolver address — the veln internet cannot verify anything");
  }
  const std::string host = Listen.empty() ? "127.0.0.1" : Listen;
  // Port 0 lets the system pick; both listeners use the same host but get different ports.
  base::Result<std::unique_ptr<Listener>> http_ln = Listener::Listen(host, 0);
  if (!http_ln) return http_ln.error().Wrap("altls: bind the http bridge");
  base::Result<std::unique_ptr<Listener>> https_ln = Listener::Listen(host, 0);
  if (!https_ln) return https_ln.error().Wrap("altls: bind the passthrough listener");

  auto resolver = std::make_shared<ResolverPins>();
  resolver->Addr = ResolverAddr;
  resolver->Dial = Dial;
  // Fills in the dialer only when the shared chain has none, which changes the caller's Chain
  // object.
  if (Chain && !Chain->Dial) Chain->Dial = Dial;
  auto source = std::make_shared<SharedSource>(resolver, Chain);

  auto bridge = std::make_shared<Bridge>();
  bridge->Pins = source;
  bridge->OriginAddr = OriginAddr;
  bridge->Dialer = Dial;
  bridge->OnVerified = OnVerified;
  bridge->OnError = OnError;
  bridge->ZoneListStale = ZoneListStale;

  auto front = std::make_shared<TLSFront>();
  front->Pins = source;
  front->OriginAddr = OriginAddr;
  front->Dialer = Dial;
  front->CA = CA;
  front->Bridge = bridge;
  // TLS connections that the front hands on as plain HTTP reach the same handler as the bridge.
  front->Handler = bridge->Handler();
  front->OnVerified = OnVerified;
  front->OnError = OnError;

  http_ln_ = std::move(*http_ln);
  https_ln_ = std::move(*https_ln);
  pins_ = resolver;
  http_port_ = http_ln_->port();
  https_port_ = https_ln_->port();
  running_ = true;

  if (CA) {
    if (const std::optional<altls::Superseded> old = CA->Superseded(); old) {
      // When Stores is unset it is filled with the "linux" stores and kept, so later Starts reuse
      // them. The removal runs while mu_ is held.
      const TrustStores& stores = Stores ? *Stores : *(Stores = altls::Stores("linux"));
      const std::vector<Result> results =
          RemoveRoot(Deadline{}, stores, old->PEM, RootNickname(old->Fingerprint));
      if (OnTrustChange) OnTrustChange("removed the superseded root", results);
    }
  }

  http_handlers_ = std::make_shared<base::WaitGroup>();
  front_ = front;
  // Each thread holds its own shared_ptrs, so Stop can clear the members while the loops are still
  // running.
  stop_waiters_.emplace_back(
      [ln = http_ln_, bridge, handlers = http_handlers_] { serveHTTP(*ln, *bridge, handlers); });
  stop_waiters_.emplace_back([ln = https_ln_, front] { front->Serve(*ln); });
  return {};
}

void Service::Stop() {
  // State is moved into locals so that the closes, the joins and the drain happen outside mu_, and
  // Ports does not block for up to kHandlerDrain.
  std::vector<std::thread> waiters;
  std::shared_ptr<Listener> http_ln, https_ln;
  std::shared_ptr<base::WaitGroup> http_handlers;
  std::shared_ptr<TLSFront> front;
  {
    std::lock_guard lock(mu_);
    // A second Stop, or a Stop before Start, returns here.
    if (!running_) return;
    running_ = false;
    http_ln = std::move(http_ln_);
    https_ln = std::move(https_ln_);
    pins_.reset();
    http_port_ = 0;
    https_port_ = 0;
    waiters = std::move(stop_waiters_);
    stop_waiters_.clear();
    http_handlers = std::move(http_handlers_);
    front = std::move(front_);
  }
  // The listeners are closed before the joins so that the serve loops can end.
  http_ln->Close();
  https_ln->Close();
  for (std::thread& t : waiters) t.join();
  // One deadline covers both waits, and left() never goes below zero. If the bridge's handlers
  // take 1.5 s, the front gets about 0.5 s.
  const auto until = std::chrono::steady_clock::now() + kHandlerDrain;
  auto left = [&until] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  };
  http_handlers->Wait(left());
  front->WaitIdle(left());
}

std::pair<std::uint16_t, std::uint16_t> Service::Ports() const {
  std::lock_guard lock(mu_);
  return {http_port_, https_port_};
}

}  // namespace altls
