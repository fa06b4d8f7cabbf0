/*
 * Builds a TlsClient from its config and runs handshakes with it. Create checks the verifier, then
 * the profile and its TLS 1.3 support, before constructing. Only the constructor sets up the
 * session cache and its key. Each Handshake13 takes at most one ticket from the cache and builds
 * the hello with it. It then hands the engine handshake a callback that stores new tickets under
 * the same key.
 */
#include "engine/tls/fingerprint/tls_client.h"

#include <optional>

#include "base/strings.h"
#include "engine/tls/fingerprint/hello_builder.h"

namespace engine::tls::fingerprint {

TlsClient::TlsClient(TlsClientConfig config, Profile profile, tls13::ChainVerifier verify)
    : config_(std::move(config)), profile_(std::move(profile)), verify_(std::move(verify)) {
  if (!config_.resume_sessions) return;
  sessions_ = std::make_shared<tls13::SessionCache>();
  // The separators keep fields apart: server "a" with name "bc" gives "a\nbc\n", which differs
  // from server "ab" with name "c".
  session_key_ = config_.server + '\n' + config_.server_name + '\n';
  for (const std::string& a : config_.alpn) session_key_ += a + ',';
}

Result<std::shared_ptr<const TlsClient>> TlsClient::Create(TlsClientConfig config) {
  Result<tls13::ChainVerifier> verify =
      tls13::MakeWebPkiVerifier(config.server_name, config.certificate_pem);
  if (!verify) return verify.error();
  Result<Profile> profile = LookupProfile(config.fingerprint);
  if (!profile) return profile.error();
  if (!profile->SupportsTls13()) {
    return Error(ErrNoTls13).Wrap("fingerprint " + base::Quote(profile->name));
  }
  // Built with new because the constructor is private, which std::make_shared cannot call.
  return std::shared_ptr<const TlsClient>(
      new TlsClient(std::move(config), std::move(*profile), std::move(*verify)));
}

net::awaitable<Result<std::unique_ptr<Stream>>> TlsClient::Handshake(
    std::unique_ptr<Stream> next) const {
  Result<std::unique_ptr<tls13::Tls13Stream>> tls = co_await Handshake13(std::move(next));
  if (!tls) co_return tls.error();
  co_return std::unique_ptr<Stream>(std::move(*tls));
}

net::awaitable<Result<std::unique_ptr<tls13::Tls13Stream>>> TlsClient::Handshake13(
    std::unique_ptr<Stream> next) const {
  std::optional<tls13::SessionTicket> ticket;
  // The ticket is taken before the hello is built, so it is offered once even if this handshake
  // then fails.
  if (sessions_) ticket = sessions_->Take(session_key_);
  HelloParams hello_params{config_.server_name, config_.alpn};
  if (ticket) hello_params.resume = &*ticket;
  Result<tls13::OfferedHello> hello = BuildHello(profile_, hello_params);
  if (!hello) {
    // Closed here because the handshake that would own the stream never starts.
    next->Close();
    co_return hello.error().Wrap("tls handshake");
  }
  tls13::HandshakeParams params;
  params.hello = std::move(*hello);
  params.verify_chain = verify_;
  params.timeout = config_.handshake_timeout;
  if (sessions_) {
    // The lambda holds its own shared_ptr to the cache, so a ticket arriving late still has a live
    // cache to go into.
    params.on_ticket = [sessions = sessions_, key = session_key_](tls13::SessionTicket t) {
      sessions->Put(key, std::move(t));
    };
  }
  co_return co_await tls13::Handshake(std::move(next), std::move(params));
}

}  // namespace engine::tls::fingerprint
