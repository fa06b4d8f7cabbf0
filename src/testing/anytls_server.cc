/*
 * Runs an AnyTLS server for tests on each accepted TCP connection. It does a TLS 1.3 handshake and
 * checks a password hash followed by padding, then loops over frames. Streams open with SYN, take
 * a SOCKS-style address in their first PSH, and are connected only to loopback targets. For each
 * opened stream, a detached `Pump` coroutine copies the target's bytes back as PSH frames and ends
 * with FIN. The frame loop and every pump share one `ServerSession`, whose `Send` lets one TLS
 * write run at a time. `AnyTlsTestServer::Start` wires `Serve` into a `CoServer`, reporting failed
 * sessions and counting opened streams.
 */
#include "testing/anytls_server.h"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/scope_exit.h"
#include "engine/core/socks_address.h"
#include "engine/outbound/anytls/frame.h"
#include "engine/tls/tls13/testing/server.h"
#include "platform/crypto/crypto.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new in its
// -Wmismatched-new-delete analysis; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace testing_support {
namespace {

namespace net = engine::net;
namespace at = engine::outbound::anytls;
using engine::Result;
using engine::Stream;

// One session: the TLS stream, writes serialised between the frame loop and the streams' pumps.
struct ServerSession {
  std::unique_ptr<Stream> tls;
  // True while a TLS write is in progress. Other senders then park on a timer in `waiters` until
  // the write ends.
  bool writing = false;
  std::vector<net::steady_timer*> waiters;
  // Holds only the streams whose target is connected. The `Pump` or frame handler that erases an
  // id first is the one that ends that stream.
  std::map<std::uint32_t, std::shared_ptr<Stream>> targets;  // open streams
  // Set when `Serve` leaves, so pumps still running stop sending on the closed TLS stream.
  bool closed = false;

  // Each waiter sleeps on a timer that never expires by itself. The finishing writer cancels the
  // first waiter's timer, and that waiter loops to check `writing` again, so only one write runs
  // at a time. The ScopeExit removes the timer from the list before it is destroyed, even when the
  // coroutine is torn down while waiting.
  net::awaitable<Result<void>> Send(at::Bytes bytes) {
    while (writing) {
      net::steady_timer timer(co_await net::this_coro::executor,
                              net::steady_timer::duration::max());
      waiters.push_back(&timer);
      base::ScopeExit drop([this, &timer] { std::erase(waiters, &timer); });
      auto [ec] = co_await timer.async_wait(engine::kAwaitResult);
      (void)ec;
    }
    writing = true;
    Result<std::size_t> w = co_await tls->Write(net::buffer(bytes));
    writing = false;
    if (!waiters.empty()) waiters.front()->cancel();
    if (!w) co_return w.error();
    co_return Result<void>{};
  }
  // Data longer than `kMaxFrameData` is cut into several frames of the same command and id. For
  // example, twice that size plus one byte gives three frames. Empty data still yields one frame,
  // which FIN and heartbeat replies rely on. All frames go out in a single write.
  net::awaitable<Result<void>> SendFrame(std::uint8_t cmd, std::uint32_t id,
                                         std::span<const std::uint8_t> data = {}) {
    at::Bytes out;
    while (data.size() > at::kMaxFrameData) {
      at::AppendFrame(cmd, id, data.first(at::kMaxFrameData), out);
      data = data.subspan(at::kMaxFrameData);
    }
    at::AppendFrame(cmd, id, data, out);
    co_return co_await Send(std::move(out));
  }
};

// The target's bytes to the client, then FIN.
net::awaitable<void> Pump(std::shared_ptr<ServerSession> session, std::uint32_t id,
                          std::shared_ptr<Stream> target) {
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    Result<std::size_t> n = co_await target->ReadSome(net::buffer(buf));
    // The pump stops on a read error, end of stream, or a closed session.
    if (!n || *n == 0 || session->closed) break;
    Result<void> sent = co_await session->SendFrame(at::kPsh, id, std::span(buf.data(), *n));
    // A failed send ends the pump without FIN, since the TLS stream cannot carry it.
    if (!sent) co_return;
  }
  // FIN is sent only if the pump itself removed the stream. If the client's FIN already removed
  // it, nothing is sent back.
  if (!session->closed && session->targets.erase(id) > 0) {
    (void)co_await session->SendFrame(at::kFin, id);
  }
}

std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns an error for a failed handshake, a wrong password, or a protocol breach; a client that
// leaves between frames ends the session without error.
net::awaitable<Result<void>> Serve(std::unique_ptr<Stream> tcp, const AnyTlsServerOptions& options,
                                   std::shared_ptr<std::atomic<int>> streams) {
  engine::tls13::testing::ServerOptions tls_options;
  const std::string cert_pem = options.cert.cert_pem, key_pem = options.cert.key_pem;
  // The identity is built from the PEM texts on each ClientHello. A certificate or key that fails
  // to parse fails that handshake.
  tls_options.on_hello = [cert_pem, key_pem](const engine::tls13::testing::ClientHelloView&)
      -> base::Result<engine::tls13::testing::ServerIdentity> {
    engine::tls13::testing::ServerIdentity id;
    auto der = engine::tls13::testing::PemToDer(cert_pem);
    if (!der) return der.error();
    id.chain_der.push_back(std::move(*der));
    auto key = engine::tls13::testing::ParsePrivateKeyPem(key_pem);
    if (!key) return key.error();
    id.key = std::move(*key);
    return id;
  };
  tls_options.alpn = {"h2", "http/1.1"};
  auto tls = co_await engine::tls13::testing::ServerHandshake(std::move(tcp), tls_options);
  if (!tls) co_return tls.error();
  auto session = std::make_shared<ServerSession>();
  session->tls = std::move(*tls);
  // On every exit, the session is marked closed first so pumps stop, and then each target and the
  // TLS stream are closed.
  base::ScopeExit end([session] {
    session->closed = true;
    for (auto& [id, target] : session->targets) target->Close();
    session->tls->Close();
  });
  // An empty option means the default padding scheme. Its text and MD5 are what clients are
  // compared against in SETTINGS.
  const std::string scheme_text = options.padding_scheme.empty()
                                      ? std::string(at::kDefaultPaddingScheme)
                                      : options.padding_scheme;
  Result<at::PaddingScheme> scheme = at::PaddingScheme::Parse(scheme_text);
  if (!scheme) co_return scheme.error();

  at::Bytes in;
  std::size_t pos = 0;
  // Reads until `need` bytes are buffered from pos; false at the end of the stream.
  auto fill = [&](std::size_t need) -> net::awaitable<Result<bool>> {
    // Counts from `pos`, not from the start of the buffer, so consumed frames don't count toward
    // `need`.
    while (in.size() - pos < need) {
      std::vector<std::uint8_t> buf(32 * 1024);
      Result<std::size_t> n = co_await session->tls->ReadSome(net::buffer(buf));
      if (!n) co_return n.error();
      if (*n == 0) co_return false;
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return true;
  };

  // Packet 0: the password's hash and its padding.
  Result<bool> got = co_await fill(34);
  // The first packet starts with the 32-byte SHA-256 of the password and a 2-byte padding length.
  if (!got || !*got) co_return base::Error::Msg("client left before authenticating");
  const std::array<std::uint8_t, 32> want = platform::crypto::Sha256(options.password);
  if (!std::equal(want.begin(), want.end(), in.begin())) {
    co_return base::Error::Msg("wrong password");
  }
  // The padding length is big-endian. For example, bytes 0x01, 0x00 give 256, so the server waits
  // for 34 + 256 = 290 bytes before skipping them.
  const std::size_t padding = static_cast<std::size_t>(in[32] << 8 | in[33]);
  got = co_await fill(34 + padding);
  if (!got || !*got) co_return base::Error::Msg("client left inside its padding");
  pos = 34 + padding;

  bool settings = false;
  int client_version = 0;
  std::map<std::uint32_t, bool> awaiting_address;
  for (;;) {
    // `ParseFrame` returning nothing means the frame is still incomplete. The loop then waits for
    // at least one byte more than is buffered, and end of stream at that point ends the session
    // cleanly.
    std::optional<at::Frame> f = at::ParseFrame(std::span<const std::uint8_t>(in).subspan(pos));
    if (!f) {
      got = co_await fill(in.size() - pos + 1);
      if (!got) co_return got.error();
      if (!*got) co_return Result<void>{};
      continue;
    }
    // The payload is copied before compaction below can erase the buffer it points into.
    const at::Bytes data(f->data.begin(), f->data.end());
    const std::uint32_t id = f->stream_id;
    const std::uint8_t command = f->command;
    pos += f->size;
    // Consumed bytes are dropped once more than 64 KiB have been read past, so the buffer does not
    // grow for the whole session.
    if (pos > 64 * 1024) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
    }
    switch (command) {
      case at::kSettings: {
        settings = true;
        auto values = at::ParseSettings(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        // The client's protocol version decides whether SYNACK and server settings are sent;
        // `atoi` yields 0 for text that is not a number.
        client_version = std::atoi(values["v"].c_str());
        // A client whose padding MD5 differs from this server's is sent the scheme's full text.
        if (values["padding-md5"] != scheme->md5()) {
          Result<void> sent =
              co_await session->SendFrame(at::kUpdatePaddingScheme, 0, Span(scheme->text()));
          if (!sent) co_return sent.error();
        }
        if (client_version >= 2) {
          Result<void> sent = co_await session->SendFrame(at::kServerSettings, 0, Span("v=2"));
          if (!sent) co_return sent.error();
        }
        break;
      }
      case at::kSyn:
        // A SYN before SETTINGS is answered with an alert, and then the session ends with an
        // error.
        if (!settings) {
          (void)co_await session->SendFrame(at::kAlert, 0,
                                            Span("client did not send its settings"));
          co_return base::Error::Msg("SYN before settings");
        }
        // `streams` counts every SYN, including streams whose target later fails to connect.
        awaiting_address[id] = true;
        ++*streams;
        break;
      case at::kPsh:
        // The first PSH of a new stream carries its destination as a SOCKS address, not data for
        // the target.
        if (awaiting_address.erase(id) > 0) {
          auto address = engine::ParseSocksAddress(data);
          if (!address || !*address) co_return base::Error::Msg("bad stream address");
          const engine::Destination& dest = (*address)->dest;
          const bool loopback =
              dest.is_name() ? dest.name() == "localhost" : dest.address().is_loopback();
          // Starts as an error, so a destination that is not loopback takes the same failure path
          // as a failed connect.
          Result<std::unique_ptr<Stream>> target = base::Error::Msg("not loopback");
          if (loopback) target = co_await ConnectLoopback(dest.port);
          // Version 2 clients learn of the failure through a SYNACK carrying the message. Older
          // clients get no reply and the stream is simply dropped.
          if (!target) {
            if (client_version >= 2) {
              (void)co_await session->SendFrame(at::kSynAck, id, Span(target.error().message()));
            }
            break;
          }
          std::shared_ptr<Stream> t(std::move(*target));
          session->targets[id] = t;
          if (client_version >= 2) {
            Result<void> sent = co_await session->SendFrame(at::kSynAck, id);
            if (!sent) co_return sent.error();
          }
          // No co_await in this full-expression: g++ 12 would destroy its temporaries twice.
          const auto executor = co_await net::this_coro::executor;
          net::co_spawn(executor, Pump(session, id, t), net::detached);
        } else if (auto it = session->targets.find(id); it != session->targets.end()) {
          std::shared_ptr<Stream> t = it->second;
          Result<std::size_t> w = co_await t->Write(net::buffer(data));
          // A failed write to the target closes and forgets the stream without telling the client.
          // The pump then ends and sends no FIN, since the id is already gone.
          if (!w) {
            t->Close();
            session->targets.erase(id);
          }
        }
        break;
      case at::kFin:
        if (auto it = session->targets.find(id); it != session->targets.end()) {
          it->second->Close();
          session->targets.erase(it);
        }
        break;
      case at::kHeartRequest:
        (void)co_await session->SendFrame(at::kHeartResponse, id);
        break;
      // Unknown commands are ignored.
      default:
        break;
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<AnyTlsTestServer>> AnyTlsTestServer::Start(
    AnyTlsServerOptions options) {
  std::unique_ptr<AnyTlsTestServer> server(new AnyTlsTestServer());
  // Holds the `CoServer` pointer, which exists only after `CoServer::Start` returns. Until it is
  // set, a failing session reports nothing.
  auto self = std::make_shared<CoServer*>(nullptr);
  auto streams = server->streams_;
  base::Result<std::unique_ptr<CoServer>> co =
      CoServer::Start([options, self, streams](std::unique_ptr<Stream> s) -> net::awaitable<void> {
        Result<void> r = co_await Serve(std::move(s), options, streams);
        if (!r && *self != nullptr) (*self)->NoteError(r.error());
      });
  if (!co) return co.error();
  *self = co->get();
  server->server_ = std::move(*co);
  return server;
}

}  // namespace testing_support
