#pragma once
// The engine's DNS module: the document's `dns` block at run time. It answers the queries that
// reach it through the router's `hijack-dns` action (over a stream, with RFC 1035's two-byte
// framing, or as datagrams) and the engine's own lookups. A query goes through the rules in order
// (the first matching rule's server answers it, else `final`), through the answer cache unless
// the server is fakeip, and gets the rule's `rewrite_ttl`. With strategy ipv4_only an AAAA query
// is answered empty at once (ipv6_only: likewise A).
// Thread-safe: Answer, Lookup and the hijack dialer may run on many strands at once.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/dialer.h"
#include "engine/core/log.h"
#include "engine/core/resolver.h"
#include "engine/dns/cache.h"
#include "engine/dns/fakeip.h"
#include "engine/dns/message.h"
#include "engine/dns/server.h"
#include "engine/option/options.h"

namespace engine::dns {

// Where the engine's DNS module sends what it cannot answer itself.
struct ModuleEnv {
  log::Scope log;  // component "dns"
  // For `local` servers: where they send their queries (empty: the system's configuration).
  ResolverOptions local_resolver;
};

class DnsModule : public std::enable_shared_from_this<DnsModule> {
 public:
  // Create phase: builds the servers and compiles the rules. Errors: "parse dns rule[1]: missing
  // server field", "parse dns rule[0]: domain_suffix: empty item is not allowed",
  // "initialize dns server[0]: inet4_range: prefix too small" (the engine adds "initialize dns
  // router").
  static Result<std::shared_ptr<DnsModule>> Create(const option::DnsOptions& options,
                                                   ModuleEnv env);

  // Start phase: "default DNS server not found: X" when `final` names no server.
  Result<void> Start();

  // Answers one message a client sent: the reply to send back, or nothing when the message is
  // dropped (too short to carry a header, or itself a reply). Malformed queries and queries with
  // more than one question get FORMERR; failed ones SERVFAIL. Never fails otherwise.
  // Takes its arguments by value: the coroutine may run after the caller's temporaries are gone.
  net::awaitable<std::optional<std::string>> Answer(std::string message);

  // The engine's own lookups: asks server `server_tag` directly, bypassing the rules (so never a
  // fake address from a rule), for A and AAAA as `strategy` allows (kAsIs: the module's), through
  // the cache. A fakeip server is refused. Errors: "lookup <name>: <cause>" with
  // ErrHostUnreachable.
  net::awaitable<Result<std::vector<boost::asio::ip::address>>> Lookup(
      std::string name, std::string server_tag, option::DomainStrategy strategy);

  // The first fakeip server's pools, or null.
  const std::shared_ptr<FakeIpStore>& fakeip() const { return fakeip_; }
  // True when the document names server `tag`.
  bool HasServer(std::string_view tag) const;
  // The only server's tag when there is exactly one, else "".
  std::string SoleServer() const;

  // Serves hijacked connections: Dial returns an in-memory stream answered by this module (RFC
  // 1035 framing, one reply per query, in turn, until the client ends it); ListenPacket returns a
  // datagram flow where each packet written is a query and its reply is read back from the
  // address it was sent to. The destination is not dialled. Valid while the module lives.
  Dialer& hijack() const { return *hijack_; }

 private:
  struct Rule {
    std::vector<std::uint16_t> query_type;
    std::vector<std::string> domain;
    std::vector<std::string> domain_suffix;
    std::string server;
    std::optional<std::uint32_t> rewrite_ttl;
  };
  // One query in progress, shared by the queries for the same question that arrive meanwhile.
  struct Flight;

  explicit DnsModule(ModuleEnv env) : log_(std::move(env.log)) {}

  Server* FindServer(std::string_view tag) const;
  bool Matches(const Rule& rule, const Query& query) const;
  net::awaitable<Result<std::string>> Resolve(const Query& query, std::string_view message,
                                              Server& server,
                                              std::optional<std::uint32_t> rewrite_ttl);
  net::awaitable<Result<std::string>> Fetch(const Query& query, std::string_view message,
                                            Server& server, std::optional<std::uint32_t> rewrite);

  log::Scope log_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<Rule> rules_;
  std::string final_tag_;
  Server* final_ = nullptr;
  option::DomainStrategy strategy_ = option::DomainStrategy::kAsIs;
  bool independent_cache_ = false;
  std::shared_ptr<FakeIpStore> fakeip_;
  AnswerCache cache_;
  std::unique_ptr<Dialer> hijack_;

  std::mutex flights_mu_;  // guards flights_
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace engine::dns
