#include "testing/shadowtls_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/core/relay.h"
#include "engine/outbound/shadowtls/framing.h"
#include "engine/outbound/shadowtls/shadowtls_stream.h"
#include "platform/crypto/crypto.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new in its
// -Wmismatched-new-delete analysis; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace testing_support {
namespace {

namespace net = engine::net;
namespace stls = engine::outbound::shadowtls;
using engine::Result;
using engine::Stream;
using stls::Bytes;

constexpr std::size_t kSessionIdOffset = 5 + 39;  // in the record

// The handshake server's records to the client, ApplicationData ones tagged and scrambled once
// the ServerHello's random is known. Ends when either side closes.
struct Pump {
  std::string password;
  Stream* client = nullptr;
  Stream* hs = nullptr;
  std::optional<std::array<std::uint8_t, 32>> sr;  // read by the client direction too
  bool done = false;

  net::awaitable<void> Run() {
    stls::ReadBuffer in;
    std::size_t pos = 0;
    std::optional<stls::RunningHmac> h;
    std::array<std::uint8_t, 32> key{};
    for (;;) {
      Result<std::size_t> size = co_await stls::ReadRecord(*hs, in, pos);
      if (!size || *size == 0) break;
      Bytes record(in.begin() + static_cast<std::ptrdiff_t>(pos),
                   in.begin() + static_cast<std::ptrdiff_t>(pos + *size));
      pos += *size;
      if (record[0] == stls::kHandshake && record.size() >= 5 + 6 + 32 && record[5] == 0x02) {
        std::array<std::uint8_t, 32> random;
        std::copy_n(record.begin() + 11, 32, random.begin());
        sr = random;
        Result<stls::RunningHmac> made = stls::RunningHmac::Create(password);
        if (!made) break;
        h.emplace(std::move(*made));
        h->Update(random);
        std::string material = password;
        material.append(random.begin(), random.end());
        key = platform::crypto::Sha256(material);
      } else if (record[0] == stls::kApplicationData && h) {
        Bytes x(record.begin() + 5, record.end());
        for (std::size_t i = 0; i < x.size(); ++i) x[i] ^= key[i % key.size()];
        h->Update(x);
        const stls::Tag tag = h->Peek();
        const std::size_t len = x.size() + stls::kTagSize;
        record = {stls::kApplicationData, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8),
                  static_cast<std::uint8_t>(len & 0xff)};
        record.insert(record.end(), tag.begin(), tag.end());
        record.insert(record.end(), x.begin(), x.end());
      }
      Result<std::size_t> w = co_await client->Write(net::buffer(record));
      if (!w) break;
    }
    done = true;
  }
};

// Whether `record` is the client's first data frame: a tag that opens C.
bool IsFirstFrame(std::string_view password, const std::array<std::uint8_t, 32>& sr,
                  std::span<const std::uint8_t> record) {
  if (record[0] != stls::kApplicationData || record.size() < 5 + stls::kTagSize) return false;
  Result<stls::RunningHmac> c = stls::RunningHmac::Create(password);
  if (!c) return false;
  c->Update(sr);
  const std::uint8_t letter[] = {'C'};
  c->Update(letter);
  c->Update(record.subspan(5 + stls::kTagSize));
  const stls::Tag tag = c->Peek();
  return std::equal(tag.begin(), tag.end(), record.begin() + 5);
}

net::awaitable<Result<void>> Serve(std::unique_ptr<Stream> client,
                                   const ShadowTlsServerOptions& options) {
  stls::ReadBuffer in;
  std::size_t pos = 0;
  Result<std::size_t> first = co_await stls::ReadRecord(*client, in, pos);
  if (!first) co_return first.error();
  if (*first == 0) co_return base::Error::Msg("client sent nothing");
  Result<std::unique_ptr<Stream>> hs = co_await ConnectLoopback(options.handshake_port);
  if (!hs) co_return hs.error();

  bool tagged = false;
  if (in[0] == stls::kHandshake && *first >= kSessionIdOffset + 32 && in[5] == 0x01 &&
      in[kSessionIdOffset - 1] == 32) {
    Result<stls::Tag> tag = stls::SessionIdTag(
        options.password, std::span<const std::uint8_t>(in).subspan(5, *first - 5));
    tagged = tag && std::equal(tag->begin(), tag->end(), in.begin() + kSessionIdOffset + 28);
  }
  if (!tagged) {
    // A prober, or a client with another password: the handshake server answers it.
    Result<std::size_t> w = co_await (*hs)->Write(net::buffer(in));
    if (!w) co_return w.error();
    (void)co_await engine::Relay(*client, **hs, std::chrono::seconds(30));
    co_return base::Error::Msg("hello without a valid tag, relayed to the handshake server");
  }
  Result<std::size_t> w = co_await (*hs)->Write(net::buffer(in.data(), *first));
  if (!w) co_return w.error();
  pos += *first;

  auto pump = std::make_shared<Pump>();
  pump->password = options.password;
  pump->client = client.get();
  pump->hs = hs->get();
  // The executor is fetched in a statement of its own: g++ 12 destroys temporaries of a
  // full-expression that holds a co_await twice, which would drop a reference to the pump.
  const auto executor = co_await net::this_coro::executor;
  net::co_spawn(executor, pump->Run(), [pump](std::exception_ptr) {});

  // The client's records go to the handshake server until its first frame.
  for (;;) {
    Result<std::size_t> size = co_await stls::ReadRecord(*client, in, pos);
    if (!size || *size == 0) {
      (*hs)->Close();
      co_return size ? base::Error::Msg("client left during the handshake") : size.error();
    }
    const std::span<const std::uint8_t> record(in.data() + pos, *size);
    if (pump->sr && IsFirstFrame(options.password, *pump->sr, record)) break;
    w = co_await (*hs)->Write(net::buffer(record.data(), record.size()));
    if (!w) co_return w.error();
    pos += *size;
  }
  const std::array<std::uint8_t, 32> sr = *pump->sr;
  (*hs)->Close();
  // The pump ends once its read fails, just after the close above; poll briefly rather than
  // share a timer with it, at a step short enough not to show in a time to first byte.
  while (!pump->done) {
    net::steady_timer timer(co_await net::this_coro::executor, std::chrono::microseconds(100));
    auto [ec] = co_await timer.async_wait(engine::kAwaitResult);
    (void)ec;
  }
  Result<stls::DataPhase> phase = stls::DataPhase::Create(options.password, sr, false, std::nullopt);
  if (!phase) co_return phase.error();
  stls::ReadBuffer rest(in.begin() + static_cast<std::ptrdiff_t>(pos), in.end());
  co_return co_await ServeShadowsocks(
      std::make_unique<stls::ShadowTlsStream>(std::move(client), std::move(*phase), std::move(rest)),
      options.inner);
}

}  // namespace

base::Result<std::unique_ptr<ShadowTlsTestServer>> ShadowTlsTestServer::Start(
    ShadowTlsServerOptions options) {
  std::unique_ptr<ShadowTlsTestServer> server(new ShadowTlsTestServer());
  // Set before the first connection can arrive: tests connect only after Start returns.
  auto self = std::make_shared<CoServer*>(nullptr);
  base::Result<std::unique_ptr<CoServer>> co =
      CoServer::Start([options, self](std::unique_ptr<Stream> s) -> net::awaitable<void> {
        Result<void> r = co_await Serve(std::move(s), options);
        if (!r && *self != nullptr) (*self)->NoteError(r.error());
      });
  if (!co) return co.error();
  *self = co->get();
  server->server_ = std::move(*co);
  return server;
}

}  // namespace testing_support
