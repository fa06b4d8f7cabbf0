#include "engine/tls/reality/client.h"

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/strings.h"
#include "engine/core/timeout.h"
#include "engine/tls/fingerprint/hello_builder.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new in its
// -Wmismatched-new-delete analysis; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::tls::reality {
namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 "
    "Safari/537.36";
// Reads of the site's answer stop after this many bytes even within kBrowseFor.
constexpr std::size_t kBrowseReadLimit = 1 << 20;

std::string Http1Get(const std::string& host) {
  return "GET / HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + std::string(kUserAgent) +
         "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
         "Accept-Language: en-US,en;q=0.9\r\n\r\n";
}

// An HPACK integer (RFC 7541 5.1) whose first byte carries `high` above a `prefix`-bit prefix.
void AppendHpackInt(std::string& out, std::uint8_t high, int prefix, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix) - 1;
  if (value < max) {
    out += static_cast<char>(high | value);
    return;
  }
  out += static_cast<char>(high | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A literal header field with incremental indexing whose name is static-table entry `index`,
// the value as a plain (not Huffman-coded) string.
void AppendHpackLiteral(std::string& out, std::size_t index, std::string_view value) {
  AppendHpackInt(out, 0x40, 6, index);
  AppendHpackInt(out, 0x00, 7, value.size());
  out += value;
}

void AppendH2Frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                   std::string_view payload) {
  const std::size_t n = payload.size();
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
}

// The client connection preface, an empty SETTINGS frame and one HEADERS frame (stream 1,
// END_STREAM | END_HEADERS) for GET https://host/.
std::string H2Get(const std::string& host) {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  AppendH2Frame(out, /*SETTINGS*/ 0x4, 0, 0, {});
  std::string block;
  block += static_cast<char>(0x82);           // :method GET (static index 2)
  block += static_cast<char>(0x87);           // :scheme https (7)
  block += static_cast<char>(0x84);           // :path / (4)
  AppendHpackLiteral(block, 1, host);         // :authority
  AppendHpackLiteral(block, 58, kUserAgent);  // user-agent
  AppendHpackLiteral(block, 19, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  AppendH2Frame(out, /*HEADERS*/ 0x1, 0x5, 1, block);
  return out;
}

net::awaitable<Result<void>> ReadAnswer(tls13::Tls13Stream& s) {
  std::vector<char> buf(16 * 1024);
  for (std::size_t total = 0; total < kBrowseReadLimit;) {
    Result<std::size_t> n = co_await s.ReadSome(net::buffer(buf));
    if (!n) co_return n.error();
    if (*n == 0) co_return Result<void>{};
    total += *n;
  }
  co_return Result<void>{};
}

// What a browser does with the site it reached: ask for the front page, read a little of the
// answer, leave. Errors end it early; nothing is reported.
net::awaitable<void> Browse(std::unique_ptr<tls13::Tls13Stream> s, std::string host) {
  std::string request;
  if (s->info().alpn == "h2") {
    request = H2Get(host);
  } else if (s->info().alpn == "http/1.1") {
    request = Http1Get(host);
  }
  bool ok = true;
  if (!request.empty()) {
    Result<std::size_t> w = co_await s->Write(net::buffer(request));
    ok = static_cast<bool>(w);
  }
  if (ok) {
    Result<void> read = co_await WithTimeout(ReadAnswer(*s), kBrowseFor, "reality browse");
    if (read) (void)co_await s->ShutdownWrite();
  }
  s->Close();
}

// The per-connection state of the certificate check.
struct CertificateCheck {
  AuthKey auth_key;
  bool genuine = false;
};

}  // namespace

Result<std::shared_ptr<const RealityClient>> RealityClient::Create(RealityClientConfig config) {
  Result<PublicKey> key = DecodePublicKey(config.public_key);
  if (!key) return key.error().Wrap("decode public_key");
  Result<ShortId> short_id = DecodeShortId(config.short_id);
  if (!short_id) return short_id.error().Wrap("decode short_id");
  Result<fingerprint::Profile> profile = fingerprint::LookupProfile(config.fingerprint);
  if (!profile) return profile.error();
  if (!profile->SupportsTls13()) {
    return Error(fingerprint::ErrNoTls13).Wrap("fingerprint " + base::Quote(profile->name));
  }
  Result<tls13::ChainVerifier> webpki = tls13::MakeWebPkiVerifier(config.server_name, {});
  if (!webpki) return webpki.error();
  return std::shared_ptr<const RealityClient>(new RealityClient(
      std::move(config), std::move(*profile), *key, *short_id, std::move(*webpki)));
}

net::awaitable<Result<std::unique_ptr<tls13::Tls13Stream>>> RealityClient::Handshake(
    std::unique_ptr<Stream> next) const {
  Result<tls13::OfferedHello> hello = fingerprint::BuildHello(
      profile_, fingerprint::HelloParams{config_.server_name, config_.alpn});
  if (!hello) {
    next->Close();
    co_return hello.error().Wrap("tls handshake");
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  Result<AuthKey> auth_key = SealSessionId(
      *hello, key_, short_id_, kClientVersion,
      static_cast<std::uint32_t>(std::chrono::floor<std::chrono::seconds>(now).count()));
  if (!auth_key) {
    next->Close();
    co_return auth_key.error().Wrap("tls handshake");
  }
  auto check = std::make_shared<CertificateCheck>();
  check->auth_key = *auth_key;

  tls13::HandshakeParams params;
  params.hello = std::move(*hello);
  params.accept_unoffered_ed25519 = true;
  params.timeout = config_.handshake_timeout;
  params.verify_chain =
      [check, webpki = webpki_](std::span<const std::vector<std::uint8_t>> chain) -> Result<void> {
    if (!chain.empty() && IsGenuineCertificate(chain[0], check->auth_key)) {
      check->genuine = true;
      return {};
    }
    Result<void> real = webpki(chain);
    if (!real) return real.error().Wrap("reality: the server's certificate is not REALITY's");
    return {};
  };
  Result<std::unique_ptr<tls13::Tls13Stream>> tls =
      co_await tls13::Handshake(std::move(next), std::move(params));
  if (!tls) co_return tls.error();
  if (!check->genuine) {
    // Not a byte of ours goes on this connection; it browses and ends on its own.
    auto executor = co_await net::this_coro::executor;
    net::co_spawn(executor, Browse(std::move(*tls), config_.server_name),
                  [](std::exception_ptr) {});
    co_return Error(ErrRealityNotGenuine);
  }
  co_return std::move(*tls);
}

}  // namespace engine::tls::reality
