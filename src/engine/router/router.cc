#include "engine/router/router.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/strings.h"
#include "engine/router/process.h"
#include "engine/router/sniff.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new in its
// -Wmismatched-new-delete analysis; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::router {
namespace {

using internal::CompiledRule;

// Ports whose servers speak first: the client sends nothing until it has the server's greeting,
// so waiting for its first bytes would only delay the connection by the whole sniff timeout.
constexpr std::array<std::uint16_t, 7> kServerFirstPorts = {25, 465, 587, 110, 995, 143, 993};

bool Wants(const CompiledRule& rule, std::string_view protocol) {
  return rule.sniffer.empty() ||
         std::find(rule.sniffer.begin(), rule.sniffer.end(), protocol) != rule.sniffer.end();
}

// A flow whose destination a rule overrode, or whose fake address stands for a name: packets to
// the original destination go to the override (or the name) instead, and answers from there are
// reported as coming from the original, so the client sees the address it sent to.
class OverriddenPacketConn final : public PacketConn {
 public:
  OverriddenPacketConn(std::unique_ptr<PacketConn> next, Destination original,
                       Destination override_dest)
      : next_(std::move(next)),
        original_(std::move(original)),
        override_(std::move(override_dest)) {}

  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override {
    Result<ReceivedPacket> packet = co_await next_->ReadPacket(buf);
    if (packet && packet->from == override_) packet->from = original_;
    co_return packet;
  }
  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination& to) override {
    co_return co_await next_->WritePacket(buf, to == original_ ? override_ : to);
  }
  void Close() override { next_->Close(); }

 private:
  std::unique_ptr<PacketConn> next_;
  Destination original_;
  Destination override_;
};

}  // namespace

Router::Router(std::vector<CompiledRule> rules, std::string final_tag, log::Scope log)
    : rules_(std::move(rules)), final_tag_(std::move(final_tag)), log_(std::move(log)) {}

Router::~Router() = default;

Result<std::unique_ptr<Router>> Router::Create(const option::RouteOptions& options,
                                               log::Scope log) {
  std::vector<CompiledRule> rules;
  rules.reserve(options.rules.size());
  for (std::size_t i = 0; i < options.rules.size(); ++i) {
    Result<CompiledRule> rule = internal::CompileRule(options.rules[i]);
    if (!rule) return rule.error().Wrap("parse rule[" + std::to_string(i) + "]");
    rules.push_back(std::move(*rule));
  }
  return std::unique_ptr<Router>(
      new Router(std::move(rules), options.final_outbound, std::move(log)));
}

Result<void> Router::Start(const OutboundLookup& lookup, std::string_view first_outbound) {
  lookup_ = lookup;
  const std::string tag = final_tag_.empty() ? std::string(first_outbound) : final_tag_;
  if (tag.empty()) return {};
  default_outbound_ = lookup_ ? lookup_(tag) : nullptr;
  if (default_outbound_ == nullptr) return Error::Msg("default outbound not found: " + tag);
  return {};
}

net::awaitable<Result<Router::Decision>> Router::Decide(Metadata& meta,
                                                        const PeekFunc& peek) const {
  // The owning process is looked up at most once, and only when a rule asks for it.
  std::optional<std::optional<std::string>> process;
  const internal::ProcessNameFunc process_name = [&]() -> const std::optional<std::string>& {
    if (!process) {
      Result<std::string> name = FindProcessName(
          meta.source, meta.network == "udp" ? SocketKind::kUdp : SocketKind::kTcp);
      if (name) {
        process.emplace(std::move(*name));
      } else {
        log_.Debug("find process: " + name.error().message());
        process.emplace(std::nullopt);
      }
    }
    return *process;
  };

  // A fake address stands for the name it was handed out for: rules and the outbound see the name.
  if (!meta.destination.is_name() && dns_.is_fake && dns_.is_fake(meta.destination.address())) {
    const net::ip::address fake = meta.destination.address();
    std::optional<std::string> name = dns_.fake_name(fake);
    if (!name) {
      co_return Fail(Error(ErrMissingFakeIp, "missing fake-IP record for " + fake.to_string()));
    }
    meta.destination = Destination::Name(std::move(*name), meta.destination.port);
  }

  bool sniffed = false;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const CompiledRule& rule = rules_[i];
    if (!internal::RuleMatches(rule, meta, process_name)) continue;
    switch (rule.action) {
      case option::RuleAction::kSniff:
        // A connection is sniffed once; later sniff rules do nothing.
        if (!sniffed) {
          sniffed = true;
          co_await Sniff(rule, meta, peek);
        }
        continue;
      case option::RuleAction::kHijackDns:
        if (log_.Enabled(log::Level::kDebug)) {
          log_.Debug(meta.destination.ToString() + ": match rule[" + std::to_string(i) +
                     "] => hijack-dns");
        }
        co_return Decision{nullptr, meta.destination, true};
      case option::RuleAction::kRoute: {
        Outbound* outbound = lookup_ ? lookup_(rule.outbound) : nullptr;
        if (outbound == nullptr) {
          co_return Fail(Error(ErrOutboundNotFound, "outbound not found: " + rule.outbound));
        }
        if (log_.Enabled(log::Level::kDebug)) {
          log_.Debug(meta.destination.ToString() + ": match rule[" + std::to_string(i) +
                     "] => route(" + rule.outbound + ")");
        }
        // Overrides apply only now: matching has used the original destination.
        Destination dest = meta.destination;
        if (rule.override_host) {
          std::visit([&dest](const auto& host) { dest.host = host; }, *rule.override_host);
        }
        if (rule.override_port != 0) dest.port = rule.override_port;
        co_return Decision{outbound, std::move(dest), false};
      }
    }
  }
  if (default_outbound_ == nullptr) co_return Fail(Error::Msg("no default outbound"));
  co_return Decision{default_outbound_, meta.destination, false};
}

net::awaitable<Result<std::unique_ptr<Stream>>> Router::Connect(Metadata meta,
                                                                PeekFunc peek) const {
  Result<Decision> decision = co_await Decide(meta, peek);
  if (!decision) co_return decision.error();
  if (decision->hijack_dns) {
    if (dns_.hijack == nullptr) co_return Fail(Error(ErrDnsHijackUnavailable));
    co_return co_await dns_.hijack->Dial(meta.destination);
  }
  co_return co_await Dial(decision->outbound, meta, std::move(decision->dest));
}

net::awaitable<Result<std::unique_ptr<PacketConn>>> Router::ConnectPacket(
    Metadata meta, std::vector<std::uint8_t> first_packet) const {
  meta.network = "udp";
  // The address the client's packets carry: a fake one is mapped to its name below, and the
  // flow's packets must be sent to that name too.
  const Destination original = meta.destination;
  // A datagram is whole: the sniffers see the first one, and asking again shows nothing more.
  PeekFunc peek;
  if (!first_packet.empty()) {
    peek = [&first_packet](std::chrono::steady_clock::time_point)
        -> net::awaitable<Result<std::span<const std::uint8_t>>> {
      co_return std::span<const std::uint8_t>(first_packet);
    };
  }
  Result<Decision> decision = co_await Decide(meta, peek);
  if (!decision) co_return decision.error();
  if (decision->hijack_dns) {
    if (dns_.hijack == nullptr) co_return Fail(Error(ErrDnsHijackUnavailable));
    co_return co_await dns_.hijack->ListenPacket(meta.destination);
  }
  Outbound& outbound = *decision->outbound;
  if (!outbound.SupportsUdp()) {
    co_return Fail(Error(ErrNetworkNotSupported,
                         "UDP is not supported by outbound: " + std::string(outbound.tag())));
  }
  Result<std::unique_ptr<PacketConn>> conn = co_await outbound.ListenPacket(decision->dest);
  if (!conn) {
    co_return Fail(conn.error().Wrap("open packet connection to " + meta.destination.ToString() +
                                     " using outbound/" + std::string(outbound.type()) + "[" +
                                     std::string(outbound.tag()) + "]"));
  }
  if (decision->dest == original) co_return conn;
  co_return std::make_unique<OverriddenPacketConn>(std::move(*conn), original,
                                                   std::move(decision->dest));
}

net::awaitable<void> Router::Sniff(const CompiledRule& rule, Metadata& meta,
                                   const PeekFunc& peek) const {
  if (!peek) co_return;
  const std::uint16_t port = meta.destination.port;
  if (std::find(kServerFirstPorts.begin(), kServerFirstPorts.end(), port) !=
      kServerFirstPorts.end()) {
    co_return;
  }
  struct Recogniser {
    const char* protocol;
    SniffResult (*recognise)(std::span<const std::uint8_t>);
  };
  std::vector<Recogniser> recognisers;
  if (meta.network == "udp") {
    if (Wants(rule, kProtocolDns)) recognisers.push_back({kProtocolDns, &SniffDnsOverUdp});
  } else {
    if (Wants(rule, kProtocolTls)) recognisers.push_back({kProtocolTls, &SniffTlsClientHello});
    if (Wants(rule, kProtocolHttp)) recognisers.push_back({kProtocolHttp, &SniffHttpRequest});
    if (Wants(rule, kProtocolDns)) recognisers.push_back({kProtocolDns, &SniffDnsOverTcp});
  }
  if (recognisers.empty()) co_return;

  const auto deadline = std::chrono::steady_clock::now() + rule.sniff_timeout;
  std::size_t seen = 0;
  // Each round needs the client's bytes to have grown, and every peek ends by the deadline, so
  // the loop ends by the deadline too.
  while (true) {
    Result<std::span<const std::uint8_t>> bytes = co_await peek(deadline);
    if (!bytes || bytes->size() <= seen) break;
    seen = bytes->size();
    bool need_more = false;
    for (const Recogniser& r : recognisers) {
      SniffResult result = r.recognise(*bytes);
      if (result.status == SniffStatus::kFound) {
        meta.sniffed_protocol = r.protocol;
        meta.sniffed_domain = std::move(result.domain);
        if (log_.Enabled(log::Level::kDebug)) {
          log_.Debug(meta.destination.ToString() + ": sniffed protocol: " + r.protocol +
                     ", domain: " + base::Quote(meta.sniffed_domain));
        }
        co_return;
      }
      need_more = need_more || result.status == SniffStatus::kNeedMore;
    }
    if (!need_more || std::chrono::steady_clock::now() >= deadline) break;
  }
}

net::awaitable<Result<std::unique_ptr<Stream>>> Router::Dial(Outbound* outbound,
                                                             const Metadata& meta,
                                                             Destination dest) const {
  Result<std::unique_ptr<Stream>> stream = co_await outbound->Dial(dest);
  if (!stream) {
    // The original destination names the connection; the cause shows what was dialled.
    co_return Fail(stream.error().Wrap("open connection to " + meta.destination.ToString() +
                                       " using outbound/" + std::string(outbound->type()) + "[" +
                                       std::string(outbound->tag()) + "]"));
  }
  co_return stream;
}

Error Router::Fail(Error error) const {
  log_.Error(error.message());
  return error;
}

}  // namespace engine::router
