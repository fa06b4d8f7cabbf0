#include "engine/outbound/shadowtls/shadowtls.h"

#include <algorithm>
#include <cstring>

#include "engine/outbound/shadowtls/framing.h"
#include "engine/outbound/shadowtls/shadowtls_stream.h"
#include "engine/tls/fingerprint/hello_builder.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new in its
// -Wmismatched-new-delete analysis; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::outbound {
namespace {

using shadowtls::Bytes;

// What the handshake shares with the code that runs it: the raw connection, taken back when the
// handshake is done, and the filter's findings.
struct HandshakeState {
  std::unique_ptr<Stream> raw;
  shadowtls::ReadBuffer in;  // bytes read from `raw`, whole records from in_pos
  std::size_t in_pos = 0;
  shadowtls::HandshakeFilter filter;
  explicit HandshakeState(std::string password) : filter(std::move(password)) {}
};

// Sits between the raw connection and the TLS library during the handshake: hands the library
// one whole record per read, as the filter rewrites it; writes pass through.
class HandshakeWrapper final : public Stream {
 public:
  explicit HandshakeWrapper(std::shared_ptr<HandshakeState> state) : state_(std::move(state)) {}

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    if (!state_->raw) co_return Error(ErrClosed).Wrap("shadowtls handshake");
    if (out_pos_ == out_.size()) {
      Result<std::size_t> size = co_await shadowtls::ReadRecord(*state_->raw, state_->in,
                                                                state_->in_pos);
      if (!size) co_return size.error();
      if (*size == 0) co_return std::size_t{0};
      Result<Bytes> filtered = state_->filter.Filter(
          std::span<const std::uint8_t>(state_->in).subspan(state_->in_pos, *size));
      state_->in_pos += *size;
      if (!filtered) co_return filtered.error();
      out_ = std::move(*filtered);
      out_pos_ = 0;
    }
    const std::size_t n = std::min(buf.size(), out_.size() - out_pos_);
    std::memcpy(buf.data(), out_.data() + out_pos_, n);
    out_pos_ += n;
    co_return n;
  }
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    if (!state_->raw) co_return Error(ErrClosed).Wrap("shadowtls handshake");
    co_return co_await state_->raw->Write(buf);
  }
  net::awaitable<Result<void>> ShutdownWrite() override {
    if (!state_->raw) co_return Error(ErrClosed).Wrap("shadowtls handshake");
    co_return co_await state_->raw->ShutdownWrite();
  }
  // Closes the connection unless the handshake's owner has taken it back.
  void Close() override {
    if (state_->raw) state_->raw->Close();
  }

 private:
  std::shared_ptr<HandshakeState> state_;
  Bytes out_;  // the filtered record being handed over
  std::size_t out_pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<ShadowTlsOutbound>> ShadowTlsOutbound::Create(
    std::string tag, const option::ShadowTlsOutbound& options, log::Scope log) {
  if (!options.tls.enabled) return Error::Msg("TLS required");
  if (options.version != 3) {
    return Error::Msg("shadowtls version " + std::to_string(options.version == 0 ? 1 : options.version) +
                      " is not supported");
  }
  if (options.password.empty()) return Error::Msg("shadowtls: password required");
  if (options.tls.reality.enabled) return Error::Msg("reality is not supported by shadowtls");
  const std::string server_name =
      options.tls.server_name.empty() ? options.server : options.tls.server_name;
  Result<tls13::ChainVerifier> verify = tls13::MakeWebPkiVerifier(server_name, {});
  if (!verify) return verify.error();
  Result<tls::fingerprint::Profile> profile =
      tls::fingerprint::LookupProfile(options.tls.utls.enabled ? options.tls.utls.fingerprint : "");
  if (!profile) return profile.error();
  if (!profile->SupportsTls13()) return Error(tls::fingerprint::ErrNoTls13);
  // The chain stops below TLS: this protocol runs the handshake itself.
  NodeChainOptions chain_options;
  chain_options.type = "shadowtls";
  chain_options.server = options.server;
  chain_options.server_port = options.server_port;
  chain_options.detour = options.detour;
  Result<std::unique_ptr<NodeChain>> chain = NodeChain::Create(tag, chain_options, log);
  if (!chain) return chain.error();
  return std::unique_ptr<ShadowTlsOutbound>(new ShadowTlsOutbound(
      std::move(tag), std::move(log), std::move(*chain), options.password, server_name,
      std::move(*profile), std::move(*verify)));
}

net::awaitable<Result<std::unique_ptr<Stream>>> ShadowTlsOutbound::Dial(const Destination&) {
  // The hello, with the tag in the last four bytes of its session id.
  Result<tls13::OfferedHello> hello =
      tls::fingerprint::BuildHello(profile_, tls::fingerprint::HelloParams{server_name_, {}});
  if (!hello) co_return hello.error().Wrap("shadowtls");
  std::uint8_t* session_id = hello->message.data() + tls13::OfferedHello::kSessionIdOffset;
  std::fill_n(session_id + 28, 4, 0);
  Result<shadowtls::Tag> tag = shadowtls::SessionIdTag(password_, hello->message);
  if (!tag) co_return tag.error();
  std::copy(tag->begin(), tag->end(), session_id + 28);

  Result<NodeConnection> raw = co_await chain().Connect();
  if (!raw) co_return raw.error();

  auto state = std::make_shared<HandshakeState>(password_);
  state->raw = std::move(raw->stream);
  tls13::HandshakeParams params;
  params.hello = std::move(*hello);
  params.verify_chain = verify_;
  Result<std::unique_ptr<tls13::Tls13Stream>> tls =
      co_await tls13::Handshake(std::make_unique<HandshakeWrapper>(state), std::move(params));
  if (!tls) {
    if (state->filter.saw_server_hello() && !state->filter.authorized()) {
      co_return Error(ErrShadowTlsUnauthorized, std::string(ErrShadowTlsUnauthorized.text) + ": " +
                                                      tls.error().message());
    }
    co_return tls.error().Wrap("shadowtls");
  }
  // The library's keys are never used: take the connection back and drop the TLS stream.
  std::unique_ptr<Stream> conn = std::move(state->raw);
  tls->reset();
  if (!state->filter.tls13()) {
    conn->Close();
    co_return Error::Msg("shadowtls: TLS 1.3 not supported by the handshake server");
  }
  if (!state->filter.authorized()) {
    conn->Close();
    co_return Error(ErrShadowTlsUnauthorized);
  }
  Result<shadowtls::DataPhase> phase = shadowtls::DataPhase::Create(
      password_, state->filter.server_random(), true, state->filter.TakeH());
  if (!phase) {
    conn->Close();
    co_return phase.error();
  }
  shadowtls::ReadBuffer rest(state->in.begin() + static_cast<std::ptrdiff_t>(state->in_pos),
                            state->in.end());
  co_return std::unique_ptr<Stream>(
      std::make_unique<shadowtls::ShadowTlsStream>(std::move(conn), std::move(*phase), std::move(rest)));
}

OutboundType ShadowTlsType() {
  return {"shadowtls", option::DecodeShadowTls,
          CreateOutbound<ShadowTlsOutbound, option::ShadowTlsOutbound>};
}

}  // namespace engine::outbound
