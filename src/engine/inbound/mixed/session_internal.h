#pragma once
// Shared by the dialect handlers of the mixed inbound. Not part of the module's interface.
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/buffered_reader.h"
#include "engine/inbound/mixed/session.h"

namespace engine::inbound::internal {

class Session {
 public:
  Session(std::unique_ptr<Stream> client, Metadata meta, const ConnectFunc& connect,
          const MixedOptions& options, SessionState& state)
      : client_(std::move(client)),
        reader_(*client_),
        meta_(std::move(meta)),
        connect_(connect),
        options_(options),
        state_(state) {}

  Stream& client() { return *client_; }
  BufferedReader& reader() { return reader_; }
  Metadata& meta() { return meta_; }
  const MixedOptions& options() const { return options_; }
  bool closed() const { return state_.closed; }
  const SessionState& state() const { return state_; }

  // Writes `bytes` to the client.
  net::awaitable<Result<void>> Send(std::string_view bytes);
  // Routes meta().destination; on success the remote is tracked for CloseAll until released.
  // When the router wants to sniff, the client is sent `success_reply` first (it sends nothing
  // before it is answered), and its first bytes are read for the router; they stay queued for
  // the relay. `peek_bytes`, when given, replaces that: bytes the client has already sent in
  // another form (a forwarded HTTP request), shown as they are and never read again.
  net::awaitable<Result<std::unique_ptr<Stream>>> Connect(std::string success_reply,
                                                          std::string peek_bytes = {});
  // Sends the dialect's answer to the request, unless Connect has already answered with success
  // so the router could sniff: then a failure can no longer be reported, only the close.
  net::awaitable<Result<void>> Answer(std::string_view reply);
  // Stops tracking `remote` before it is destroyed.
  void Untrack(Stream* remote);
  // Relays the client (after any bytes it already pipelined) with `remote`, then closes both.
  net::awaitable<void> RelayWith(std::unique_ptr<Stream> remote);

 private:
  std::unique_ptr<Stream> client_;
  BufferedReader reader_;
  Metadata meta_;
  const ConnectFunc& connect_;
  const MixedOptions& options_;
  SessionState& state_;
  bool answered_ = false;
};

// Dialect handlers; each owns the connection from its first byte on.
net::awaitable<void> ServeSocks5(Session& s);
net::awaitable<void> ServeSocks4(Session& s);
net::awaitable<void> ServeHttp(Session& s);
// SOCKS5 UDP ASSOCIATE, once the request is read; sends the reply.
net::awaitable<void> ServeUdpAssociation(Session& s);
// `05 REP 00 ATYP BND.ADDR BND.PORT`.
std::string Socks5Reply(std::uint8_t rep, const net::ip::address& bound_ip,
                        std::uint16_t bound_port);

}  // namespace engine::inbound::internal
