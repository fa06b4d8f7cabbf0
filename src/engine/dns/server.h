#pragma once
// The DNS module's servers: `fakeip`, which hands out synthetic addresses from its pools, and
// `local`, which answers A and AAAA from the hosts file when it names the host and otherwise
// passes the query, of any type, to the system's configured resolvers (c-ares).
// Thread-safe: Exchange may run on many strands at once.
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/resolver.h"
#include "engine/core/stream.h"
#include "engine/dns/fakeip.h"
#include "engine/dns/message.h"

namespace engine::dns {

// Answers of fakeip carry this TTL unless a rule rewrites it.
inline constexpr std::uint32_t kFakeIpTtl = 600;
// Answers `local` takes from the hosts file carry this TTL.
inline constexpr std::uint32_t kHostsFileTtl = 600;

class Server {
 public:
  virtual ~Server() = default;
  virtual std::string_view tag() const = 0;
  virtual std::string_view type() const = 0;
  // False for servers whose answers must never be cached (fakeip).
  virtual bool cacheable() const { return true; }
  // Answers `query`, whose wire form is `message`: the reply as a whole message. Errors mean the
  // query failed (the client gets SERVFAIL).
  virtual net::awaitable<Result<std::string>> Exchange(const Query& query,
                                                       std::string_view message) = 0;
};

class FakeIpServer final : public Server {
 public:
  FakeIpServer(std::string tag, std::shared_ptr<FakeIpStore> store)
      : tag_(std::move(tag)), store_(std::move(store)) {}

  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return "fakeip"; }
  bool cacheable() const override { return false; }
  // A and AAAA get the name's address of that family; errors: "missing IPv4 fakeip address
  // range" (likewise IPv6), "fakeip: unsupported query type: N".
  net::awaitable<Result<std::string>> Exchange(const Query& query,
                                               std::string_view message) override;

  const std::shared_ptr<FakeIpStore>& store() const { return store_; }

 private:
  std::string tag_;
  std::shared_ptr<FakeIpStore> store_;
};

class LocalServer final : public Server {
 public:
  // `resolver` points the server elsewhere than the system's configuration (tests).
  LocalServer(std::string tag, ResolverOptions resolver)
      : tag_(std::move(tag)), resolver_(std::move(resolver)) {}

  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return "local"; }
  // The upstream reply, whatever its response code; errors when no server answered.
  net::awaitable<Result<std::string>> Exchange(const Query& query,
                                               std::string_view message) override;

 private:
  std::string tag_;
  ResolverOptions resolver_;
};

}  // namespace engine::dns
