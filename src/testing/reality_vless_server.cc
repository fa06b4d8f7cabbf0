#include "testing/reality_vless_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "engine/core/relay.h"
#include "engine/core/tcp_stream.h"
#include "engine/outbound/vless/testing/server_session.h"
#include "engine/tls/fingerprint/client_hello.h"
#include "engine/tls/reality/reality.h"
#include "engine/tls/reality/testing/server_side.h"
#include "engine/tls/tls13/client.h"
#include "engine/tls/tls13/testing/server.h"
#include "engine/tls/tls13/testing/test_hello.h"

// g++ 12 pairs Asio's aligned coroutine-frame allocation with its sized delete and warns
// falsely.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace testing_support {
namespace {

namespace net = boost::asio;
namespace reality = engine::tls::reality;
namespace tls13 = engine::tls13;
namespace vless = engine::outbound;
using tcp = net::ip::tcp;
using engine::Destination;
using engine::kAwaitResult;
using engine::Stream;
using engine::TcpStream;

// A record header plus the largest plaintext record (RFC 8446 5.1).
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecordBody = 16384;
constexpr std::uint8_t kContentHandshake = 0x16;
constexpr std::uint8_t kHandshakeClientHello = 0x01;
constexpr std::uint16_t kTls13 = 0x0304;
// What servers that leave the minimum client version unset enforce.
constexpr std::uint32_t kMinClientVersion = (26u << 16) | (3u << 8) | 27u;
constexpr std::chrono::seconds kIdleTimeout{60};

// Encodes 6 bits at a time from an accumulator, with no padding; 32 key bytes (256 bits) give 42
// full characters plus one for the last 4 bits, 43 in all.
std::string Base64UrlUnpadded(std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    // Only the low `bits` bits (at most 13) are ever read, so high bits shifted out of the 32-bit
    // accumulator do no harm.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The leftover 2 or 4 bits are zero-filled on the right into one last character; a single byte
  // 0xFF gives '_' and then 'w'.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Hands out `prefix` (bytes already read from `next`) before reading `next` again.
class PrefixStream final : public Stream {
 public:
  PrefixStream(std::string prefix, std::unique_ptr<Stream> next)
      : prefix_(std::move(prefix)), next_(std::move(next)) {}

  // Serves the prefix in pieces as large as the caller's buffer and reads `next` only once the
  // prefix is used up; a 600-byte prefix read through 512-byte buffers comes back as 512, then 88.
  net::awaitable<engine::Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    if (offset_ < prefix_.size()) {
      const std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
      std::copy_n(prefix_.data() + offset_, n, static_cast<char*>(buf.data()));
      offset_ += n;
      co_return n;
    }
    co_return co_await next_->ReadSome(buf);
  }
  net::awaitable<engine::Result<std::size_t>> Write(net::const_buffer buf) override {
    return next_->Write(buf);
  }
  net::awaitable<engine::Result<void>> WaitReadable() override {
    // Unread prefix counts as readable at once, without waiting on the socket.
    if (offset_ < prefix_.size()) co_return engine::Result<void>{};
    co_return co_await next_->WaitReadable();
  }
  net::awaitable<engine::Result<void>> ShutdownWrite() override { return next_->ShutdownWrite(); }
  void Close() override { next_->Close(); }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  std::unique_ptr<Stream> next_;
};

}  // namespace

// Holds all server state. The accept coroutine, each connection and the thread keep its raw
// address, which stays fixed because Impl lives on the heap, so Impl must outlive the thread that
// Stop joins.
struct RealityVlessServer::Impl {
  // The server side of vision's direct mode, through our TLS stream's raw access to its socket;
  // counts the uplinks that went direct.
  class Direct final : public vless::DirectTransport {
   public:
    Direct(tls13::Tls13Stream& tls, std::atomic<int>& uplinks) : tls_(tls), uplinks_(uplinks) {}
    net::awaitable<engine::Result<std::size_t>> WriteRaw(net::const_buffer buf) override {
      return tls_.WriteRaw(buf);
    }
    net::awaitable<engine::Result<void>> ShutdownWriteRaw() override {
      return tls_.ShutdownWriteRaw();
    }
    // Each switch of reading to raw is what direct_uplinks counts.
    void SwitchReadToRaw() override {
      uplinks_.fetch_add(1);
      tls_.SwitchReadToRaw();
    }

   private:
    tls13::Tls13Stream& tls_;
    std::atomic<int>& uplinks_;
  };

  ~Impl() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

  net::awaitable<void> Accept();
  net::awaitable<void> Serve(tcp::socket socket);
  // Reads the first record whole; what was read comes back in `read` whatever happens.
  net::awaitable<engine::Result<std::size_t>> ReadFirstRecord(TcpStream& tcp, std::string& read);
  // The opened session id, or why the hello is not this server's.
  engine::Result<reality::OpenedSessionId> Open(const std::string& record) const;
  net::awaitable<engine::Result<void>> ServeGenuine(std::unique_ptr<TcpStream> client,
                                                    std::string hello_record,
                                                    reality::AuthKey auth_key);
  net::awaitable<engine::Result<void>> Forward(std::unique_ptr<TcpStream> client,
                                               std::string already_read);
  // Keeps only the most recent message; it is called on the io thread while LastError may read
  // from another thread.
  void NoteError(const base::Error& e) {
    std::lock_guard<std::mutex> lock(mu);
    last_error = e.message();
  }

  RealityVlessServerOptions options;
  // The raw X25519 private key that Start fills in; Open needs it to open session ids.
  std::array<std::uint8_t, 32> private_key{};
  std::vector<reality::ShortId> short_ids;
  std::vector<vless::VlessUserId> users;

  // Bumped on the io thread and read by the public accessors from any thread.
  std::atomic<int> authenticated{0};
  std::atomic<int> forwarded{0};
  std::atomic<int> vless_requests{0};
  std::atomic<int> direct_uplinks{0};

  mutable std::mutex mu;
  std::string last_error;  // guarded by mu

  // Declared last: destroying the io_context destroys the connections' coroutines, which use
  // the members above.
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  bool stopped = false;
};

// Each connection runs as its own coroutine on the one io_context, so connections interleave on a
// single thread; an exception is recorded, not rethrown.
net::awaitable<void> RealityVlessServer::Impl::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwaitResult);
    if (ec) co_return;  // closed by Stop
    net::co_spawn(*io, Serve(std::move(socket)), [this](std::exception_ptr e) {
      if (e) NoteError(base::Error::Msg("connection ended with an exception"));
    });
  }
}

// Reads until the record announced by the header is complete. Header bytes 3 and 4 of 0x02 0x00
// give a 512-byte body, so want becomes 517; a read may bring more bytes, which stay in `read`
// while 517 is returned.
net::awaitable<engine::Result<std::size_t>> RealityVlessServer::Impl::ReadFirstRecord(
    TcpStream& tcp, std::string& read) {
  char buf[4096];
  std::size_t want = kRecordHeader;
  while (read.size() < want) {
    engine::Result<std::size_t> n = co_await tcp.ReadSome(net::buffer(buf));
    if (!n) co_return n.error();
    if (*n == 0) co_return base::Error::Msg("client closed before a whole record");
    read.append(buf, *n);
    // The length is taken once, as soon as the 5 header bytes are in.
    if (want == kRecordHeader && read.size() >= kRecordHeader) {
      const std::size_t body =
          (static_cast<std::uint8_t>(read[3]) << 8) | static_cast<std::uint8_t>(read[4]);
      // Serve treats this like any failed read, so the connection is forwarded with what was read.
      if (body > kMaxRecordBody) co_return base::Error::Msg("record too long");
      want = kRecordHeader + body;
    }
  }
  co_return want;
}

// Checks, in order: record and handshake framing, that the hello parses and offers TLS 1.3, that
// it names a listed server, that it opens with this key and the short ids, and that the client
// version is new enough. Every failure except OpenSessionId's is returned as ErrNotAuthentic.
engine::Result<reality::OpenedSessionId> RealityVlessServer::Impl::Open(
    const std::string& record) const {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
  if (record.size() < kRecordHeader + 4 || bytes[0] != kContentHandshake ||
      bytes[kRecordHeader] != kHandshakeClientHello) {
    return base::Error(reality::ErrNotAuthentic, "not a ClientHello record");
  }
  // The 3-byte handshake length plus its 4 header bytes, so a 512-byte record body must carry a
  // 508-byte hello.
  const std::size_t message_len =
      4 + ((std::size_t{bytes[6]} << 16) | (std::size_t{bytes[7]} << 8) | bytes[8]);
  // Exactly one whole hello must fill the record; a hello split across records, or followed by
  // other messages, is rejected.
  if (kRecordHeader + message_len != record.size()) {
    return base::Error(reality::ErrNotAuthentic, "ClientHello does not fill its record");
  }
  const std::span<const std::uint8_t> message(bytes + kRecordHeader, message_len);
  base::Result<engine::tls::fingerprint::ParsedClientHello> hello =
      engine::tls::fingerprint::ParseClientHello(message);
  if (!hello) return base::Error(reality::ErrNotAuthentic, hello.error().message());
  if (std::find(hello->supported_versions.begin(), hello->supported_versions.end(), kTls13) ==
      hello->supported_versions.end()) {
    return base::Error(reality::ErrNotAuthentic, "no TLS 1.3 offered");
  }
  // A hello without a server name is checked as the empty name.
  const std::string name = hello->server_name.value_or("");
  if (std::find(options.server_names.begin(), options.server_names.end(), name) ==
      options.server_names.end()) {
    return base::Error(reality::ErrNotAuthentic, "server name not listed: " + name);
  }
  base::Result<reality::OpenedSessionId> opened =
      reality::OpenSessionId(message, private_key, short_ids);
  if (!opened) return opened.error();
  const reality::ClientVersion v = opened->version;
  // The version packs as x<<16 | y<<8 | z, so 26.3.26 gives 0x1A031A, one below the minimum's
  // 0x1A031B.
  if (((std::uint32_t{v.x} << 16) | (std::uint32_t{v.y} << 8) | v.z) < kMinClientVersion) {
    return base::Error(reality::ErrNotAuthentic, "client version below the minimum");
  }
  return opened;
}

net::awaitable<void> RealityVlessServer::Impl::Serve(tcp::socket socket) {
  auto tcp_stream = std::make_unique<TcpStream>(std::move(socket));
  std::string read;
  engine::Result<std::size_t> record_len = co_await ReadFirstRecord(*tcp_stream, read);
  // Open sees just the record; a read failure becomes the error here and so takes the forward
  // branch.
  engine::Result<reality::OpenedSessionId> opened =
      record_len ? Open(read.substr(0, *record_len))
                 : engine::Result<reality::OpenedSessionId>(record_len.error());
  engine::Result<void> outcome;
  if (opened) {
    authenticated.fetch_add(1);
    // The whole of `read`, including any bytes past the first record, goes on to either path.
    outcome = co_await ServeGenuine(std::move(tcp_stream), std::move(read), opened->auth_key);
  } else {
    forwarded.fetch_add(1);
    outcome = co_await Forward(std::move(tcp_stream), std::move(read));
  }
  // Only a failed outcome is kept; a session that ends cleanly leaves last_error as it was.
  if (!outcome) NoteError(outcome.error());
}

net::awaitable<engine::Result<void>> RealityVlessServer::Impl::ServeGenuine(
    std::unique_ptr<TcpStream> client, std::string hello_record, reality::AuthKey auth_key) {
  base::Result<reality::GenuineCertificate> cert = reality::MakeGenuineCertificate(auth_key);
  if (!cert) co_return cert.error().Wrap("make certificate");
  // PkeyPtr takes over the key released from cert, so the key is freed exactly once.
  tls13::testing::ServerIdentity identity{
      .chain_der = {cert->der},
      .key = tls13::testing::PkeyPtr(cert->key.release(), tls13::testing::PkeyDeleter{}),
  };
  tls13::testing::ServerOptions server_options;
  // The throw-away certificate is made for this hello only; no ALPN is selected.
  server_options.on_hello = [identity](const tls13::testing::ClientHelloView&) {
    return base::Result<tls13::testing::ServerIdentity>(identity);
  };
  // PrefixStream replays the hello, so the handshake reads the connection from its first byte.
  engine::Result<std::unique_ptr<tls13::Tls13Stream>> tls =
      co_await tls13::testing::ServerHandshake(
          std::make_unique<PrefixStream>(std::move(hello_record), std::move(client)),
          std::move(server_options));
  if (!tls) co_return tls.error();

  Direct direct(**tls, direct_uplinks);
  vless::vless_testing::VlessServerOptions vless_options;
  vless_options.users = users;
  vless_options.direct = &direct;
  vless_options.idle_timeout = kIdleTimeout;
  std::atomic<int>* requests = &vless_requests;
  co_return co_await vless::vless_testing::ServeVless(
      **tls, std::move(vless_options),
      [requests](Destination dest) -> net::awaitable<engine::Result<std::unique_ptr<Stream>>> {
        requests->fetch_add(1);
        // Loopback only: a name must be localhost, an address a loopback one.
        net::ip::address ip;
        if (dest.is_name()) {
          if (dest.name() != "localhost") {
            co_return base::Error::Msg("destination off loopback: " + dest.ToString());
          }
          ip = net::ip::make_address_v4("127.0.0.1");
        } else {
          ip = dest.address();
        }
        if (!ip.is_loopback()) {
          co_return base::Error::Msg("destination off loopback: " + dest.ToString());
        }
        tcp::socket s(co_await net::this_coro::executor);
        auto [ec] = co_await s.async_connect(tcp::endpoint(ip, dest.port), kAwaitResult);
        if (ec) co_return engine::SocketError(ec, "dial " + dest.ToString());
        co_return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(s)));
      });
}

net::awaitable<engine::Result<void>> RealityVlessServer::Impl::Forward(
    std::unique_ptr<TcpStream> client, std::string already_read) {
  tcp::socket s(co_await net::this_coro::executor);
  auto [ec] = co_await s.async_connect(
      tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), options.target_port), kAwaitResult);
  if (ec) co_return engine::SocketError(ec, "dial target");
  TcpStream target(std::move(s));
  // Replays what was already taken off the client first, so the target sees the stream from its
  // start.
  if (!already_read.empty()) {
    engine::Result<std::size_t> w = co_await target.Write(net::buffer(already_read));
    if (!w) co_return w.error().Wrap("forward to target");
  }
  co_return co_await engine::Relay(*client, target, kIdleTimeout);
}

RealityVlessServer::RealityVlessServer(std::unique_ptr<Impl> impl, std::uint16_t port,
                                       std::string public_key)
    : impl_(std::move(impl)), port_(port), public_key_(std::move(public_key)) {}

RealityVlessServer::~RealityVlessServer() { Stop(); }

base::Result<std::unique_ptr<RealityVlessServer>> RealityVlessServer::Start(
    RealityVlessServerOptions options) {
  auto impl = std::make_unique<Impl>();
  // Impl is made first so parsed ids go straight into it; an empty user list or any bad id ends
  // Start before a key or a socket exists.
  if (options.user_ids.empty()) return base::Error::Msg("reality server: no user ids");
  for (const std::string& id : options.user_ids) {
    base::Result<vless::VlessUserId> user = vless::ParseVlessUserId(id);
    if (!user) return user.error().Wrap("reality server");
    impl->users.push_back(*user);
  }
  for (const std::string& text : options.short_ids) {
    base::Result<reality::ShortId> id = reality::DecodeShortId(text);
    if (!id) return id.error().Wrap("reality server");
    impl->short_ids.push_back(*id);
  }

  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  // The context is freed whether or not keygen ran, and the raw key must come out at exactly 32
  // bytes or Start fails.
  const bool made =
      ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  std::size_t key_len = impl->private_key.size();
  const bool raw = made &&
                   EVP_PKEY_get_raw_private_key(key, impl->private_key.data(), &key_len) == 1 &&
                   key_len == impl->private_key.size();
  EVP_PKEY_free(key);
  if (!raw) return base::Error::Msg("reality server: generate X25519 key");
  base::Result<reality::PublicKey> public_key = reality::X25519PublicKeyOf(impl->private_key);
  if (!public_key) return public_key.error().Wrap("reality server");

  boost::system::error_code ec;
  tcp::acceptor acceptor(*impl->io);
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::Msg("reality server: listen: " + ec.message());
  const std::uint16_t port = acceptor.local_endpoint().port();
  impl->acceptor.emplace(std::move(acceptor));
  impl->options = std::move(options);

  // The accept coroutine and the thread capture this pointer; moving the unique_ptr into the
  // server does not move Impl itself.
  Impl* raw_impl = impl.get();
  net::co_spawn(*impl->io, raw_impl->Accept(), [raw_impl](std::exception_ptr e) {
    if (e) raw_impl->NoteError(base::Error::Msg("accept loop ended with an exception"));
  });
  // The thread is started last, with Accept already queued, so run has work and does not return at
  // once.
  impl->thread = std::thread([raw_impl] { raw_impl->io->run(); });
  return std::unique_ptr<RealityVlessServer>(
      new RealityVlessServer(std::move(impl), port, Base64UrlUnpadded(*public_key)));
}

void RealityVlessServer::Stop() {
  if (impl_ == nullptr || impl_->stopped) return;
  impl_->stopped = true;
  // run returns, and the join ensures no coroutine is running while the members are torn down.
  impl_->io->stop();
  impl_->thread.join();
  // Destroys the listener, then every suspended connection with its sockets.
  impl_->acceptor.reset();
  impl_->io.reset();
}

int RealityVlessServer::authenticated() const { return impl_->authenticated.load(); }
int RealityVlessServer::forwarded() const { return impl_->forwarded.load(); }
int RealityVlessServer::vless_requests() const { return impl_->vless_requests.load(); }
int RealityVlessServer::direct_uplinks() const { return impl_->direct_uplinks.load(); }

std::string RealityVlessServer::LastError() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->last_error;
}

}  // namespace testing_support
