#include "engine/dns/server.h"

namespace engine::dns {

net::awaitable<Result<std::string>> FakeIpServer::Exchange(const Query& query, std::string_view) {
  if (query.type != kTypeA && query.type != kTypeAAAA) {
    co_return Error::Msg("fakeip: unsupported query type: " + std::to_string(query.type));
  }
  Result<boost::asio::ip::address> ip = store_->Allocate(query.name, query.type == kTypeAAAA);
  if (!ip) co_return ip.error();
  co_return BuildAddressReply(query, {*ip}, kFakeIpTtl);
}

net::awaitable<Result<std::string>> LocalServer::Exchange(const Query& query,
                                                          std::string_view message) {
  // Names the hosts file knows never leave the machine, as with the system's resolver.
  if ((query.type == kTypeA || query.type == kTypeAAAA) && query.klass == kClassIN &&
      !query.name.empty()) {
    std::vector<boost::asio::ip::address> ips =
        LookupHostsFile(query.name, query.type == kTypeAAAA);
    if (!ips.empty()) co_return BuildAddressReply(query, ips, kHostsFileTtl);
  }
  Result<std::string> reply = co_await QueryMessage(message, query.name, resolver_);
  if (!reply) co_return reply.error();
  // The resolver library sends the query under an id of its own.
  SetId(*reply, query.id);
  co_return reply;
}

}  // namespace engine::dns
