#pragma once
// The "anytls" outbound: the protocol layer on a node chain with TLS required (node/chain.h). A
// session is one TLS connection to the node that starts with the password's hash; each proxied
// connection is a stream of a session (frame.h). A session carries one stream at a time: a
// stream takes an idle session (the newest) or makes a new one, and gives it back when it
// closes, so later connections skip the TCP and TLS handshakes. Idle sessions are closed after
// the idle timeout (`idle_session_timeout`, 30 s), checked whenever a connection is opened (the
// engine gives outbounds no timer of their own); `min_idle_session` of them are kept. The first
// writes of a session are shaped by the padding scheme, which the server may replace for later
// sessions.
// Thread-safe: Dial may run on many strands at once; the pool is locked where it lives.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/outbound/anytls/frame.h"
#include "engine/outbound/node/chain.h"
#include "engine/outbound/node/outbound_type.h"

namespace engine::outbound {

// The node closed the session before answering the first stream.
inline constexpr base::ErrorKind ErrAnyTlsRefused{
    "anytls: the server closed the session without answering (wrong password?)"};

namespace anytls {
struct Session;
struct Pool;
}  // namespace anytls

class AnyTlsOutbound final : public NodeOutbound {
 public:
  // Create errors: "TLS required"; the chain's (certificate, fingerprint, REALITY refused).
  static Result<std::unique_ptr<AnyTlsOutbound>> Create(std::string tag,
                                                        const option::AnyTlsOutbound& options,
                                                        log::Scope log);
  ~AnyTlsOutbound() override;

  // Errors: the chain's ("dial tcp ...", "tls handshake: ..."), a destination the address cannot
  // carry. A wrong password shows at the first read: ErrAnyTlsRefused.
  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override;
  Result<void> Start(const OutboundLookup& lookup) override;
  void Close() override;

  // Idle sessions in the pool now, for tests.
  std::size_t IdleSessions() const;
  // Sessions made so far, for tests.
  std::uint64_t SessionsMade() const;
  // How long a stream whose local side has ended waits for the server's next data before it
  // ends (5 s); tests shorten it.
  void SetHalfClosedIdle(std::chrono::steady_clock::duration idle);

 private:
  AnyTlsOutbound(std::string tag, log::Scope log, std::unique_ptr<NodeChain> chain,
                 std::string password, std::shared_ptr<anytls::Pool> pool)
      : NodeOutbound(std::move(tag), "anytls", std::move(log), std::move(chain)),
        password_(std::move(password)),
        pool_(std::move(pool)) {}

  net::awaitable<Result<std::unique_ptr<anytls::Session>>> NewSession();

  std::string password_;
  std::shared_ptr<anytls::Pool> pool_;  // shared with the streams, which give sessions back
};

// The bytes the read buffer of an anytls stream holds now (0 for another stream), for tests.
std::size_t AnyTlsReadBufferBytes(const Stream& stream);

// The "anytls" type: its decoder and factory.
OutboundType AnyTlsType();

}  // namespace engine::outbound
