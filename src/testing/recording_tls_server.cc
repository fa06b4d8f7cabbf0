/*
 * Runs an OpenSSL-backed TLS server whose whole state lives in Impl. Start loads the certificate,
 * installs the ALPN choice and a message callback that copies each received ClientHello, binds the
 * listener and runs one io_context on a private thread, where Accept spawns one Serve coroutine
 * per socket. Serve completes the handshake, reserves its slots in received and resumed under mu,
 * and answers each request head it finds. Accessors copy the recorded vectors under mu or read
 * atomic counters. Stop halts the loop, joins the thread and destroys the io_context last, which
 * frees every suspended connection.
 */
#include "testing/recording_tls_server.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

namespace testing_support {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
// Completion as a tuple: errors come back as values to check, so a failed accept, read or write
// never throws out of a coroutine.
constexpr auto kAwaitResult = net::as_tuple(net::use_awaitable);

// Picks the first of our protocols (wire form in `arg`) that the client offers; without a match
// no ALPN is selected, as a server that ignores the extension would do.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
               unsigned int in_len, void* arg) {
  const auto* ours = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  // Walks our list in order and takes the first entry the client also offers; with ours h2 then
  // http/1.1 and a client offering only http/1.1, http/1.1 is chosen.
  if (SSL_select_next_proto(
          &selected, out_len, reinterpret_cast<const unsigned char*>(ours->data()),
          static_cast<unsigned int>(ours->size()), in, in_len) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

void RecordClientHello(int write_p, int, int content_type, const void* buf, std::size_t len,
                       SSL*, void* arg);

}  // namespace

struct RecordingTlsServer::Impl {
  net::awaitable<void> Accept();
  net::awaitable<void> Serve(tcp::socket socket);

  // One length byte before each protocol name; Start builds it from the options.
  std::string alpn_wire;  // read by SelectAlpn for the server's lifetime
  std::string page;
  bool close_after_reply = false;
  // Counted on accept, so connections minus handshakes is the number of handshakes that failed or
  // have not finished.
  std::atomic<int> connections{0};
  std::atomic<int> handshakes{0};
  mutable std::mutex mu;
  // Entry i of received and of resumed belong to the same connection, because Serve appends to
  // both in one locked step.
  std::vector<std::string> received;  // guarded by mu
  std::vector<bool> resumed;          // guarded by mu
  std::vector<std::vector<std::uint8_t>> client_hellos;  // guarded by mu

  // Declared last: destroying the io_context destroys the connections' coroutines, which use
  // the members above.
  ssl::context tls{ssl::context::tls_server};
  // Concurrency hint of one, matching the single thread; held by pointer so Stop can destroy it
  // while Impl lives on for the accessors.
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  // Touched only by Stop, which the destructor calls; it makes a second Stop a no-op.
  bool stopped = false;
};

net::awaitable<void> RecordingTlsServer::Impl::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwaitResult);
    // Any accept error ends the loop, and no new connections are taken after it.
    if (ec) co_return;
    connections.fetch_add(1);
    // Each connection runs detached on the same io_context, so destroying that context in Stop is
    // what ends the ones still suspended.
    net::co_spawn(*io, Serve(std::move(socket)), net::detached);
  }
}

net::awaitable<void> RecordingTlsServer::Impl::Serve(tcp::socket socket) {
  ssl::stream<tcp::socket> stream(std::move(socket), tls);
  auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, kAwaitResult);
  // A failed handshake leaves no entry in received or resumed; it only raises the connections
  // count.
  if (hs) co_return;
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The slot is reserved under the lock before any read, so later appends go to received[index]
    // even as other connections push new entries.
    index = received.size();
    received.emplace_back();
    resumed.push_back(SSL_session_reused(stream.native_handle()) == 1);
  }
  handshakes.fetch_add(1);
  std::string seen;  // this connection's bytes, to find request heads
  std::size_t answered_up_to = 0;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(buf), kAwaitResult);
    if (ec || n == 0) break;
    seen.append(buf, n);
    {
      std::lock_guard<std::mutex> lock(mu);
      received[index].append(buf, n);
    }
    // Searching from answered_up_to answers each head once: if a 40-byte head is read whole,
    // head_end is 36 and the next search starts at 40.
    const std::size_t head_end = seen.find("\r\n\r\n", answered_up_to);
    if (head_end == std::string::npos) continue;
    answered_up_to = head_end + 4;
    // Content-Length is the page size, so a client can take the body without waiting for a close;
    // the Connection header is added only when close_after_reply is set.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(page.size()) + "\r\n" +
                              (close_after_reply ? "Connection: close\r\n" : "") + "\r\n" + page;
    auto [wec, written] = co_await net::async_write(stream, net::buffer(reply), kAwaitResult);
    if (wec || close_after_reply) break;
  }
  boost::system::error_code ignored;
  // Closes the TCP socket directly, without a TLS close_notify.
  stream.lowest_layer().close(ignored);
}

namespace {
// OpenSSL's message callback: handshake messages as they arrive, header included.
void RecordClientHello(int write_p, int, int content_type, const void* buf, std::size_t len,
                       SSL*, void* arg) {
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  // Skips outgoing messages, other record types and anything shorter than the 4-byte handshake
  // header; handshake type 1 is ClientHello, so every other handshake message is ignored.
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len < 4 || bytes[0] != 1) return;
  auto* impl = static_cast<RecordingTlsServer::Impl*>(arg);
  std::lock_guard<std::mutex> lock(impl->mu);
  // Runs on the server thread during a handshake, so it takes mu like the accessor that copies
  // client_hellos.
  impl->client_hellos.emplace_back(bytes, bytes + len);
}
}  // namespace

RecordingTlsServer::RecordingTlsServer(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

RecordingTlsServer::~RecordingTlsServer() { Stop(); }

base::Result<std::unique_ptr<RecordingTlsServer>> RecordingTlsServer::Start(
    RecordingTlsServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->page = options.page.empty() ? kPage : options.page;
  impl->close_after_reply = options.close_after_reply;
  for (const std::string& p : options.alpn) {
    // One length byte, then the name: http/1.1 becomes the byte 8 followed by its eight
    // characters.
    impl->alpn_wire += static_cast<char>(p.size());
    impl->alpn_wire += p;
  }
  boost::system::error_code ec;
  impl->tls.use_certificate_chain(net::buffer(options.cert.cert_pem), ec);
  // The key is tried only after the chain loaded, so ec reports the first failure.
  if (!ec) impl->tls.use_private_key(net::buffer(options.cert.key_pem), ssl::context::pem, ec);
  if (ec) return base::Error::Msg("recording tls server: load certificate: " + ec.message());
  if (!impl->alpn_wire.empty()) {
    // The pointer targets Impl's own string, which lives as long as the SSL context held in the
    // same Impl.
    SSL_CTX_set_alpn_select_cb(impl->tls.native_handle(), SelectAlpn, &impl->alpn_wire);
  }
  SSL_CTX_set_msg_callback(impl->tls.native_handle(), RecordClientHello);
  // The callback's arg is the Impl, where RecordClientHello stores what it sees.
  SSL_CTX_set_msg_callback_arg(impl->tls.native_handle(), impl.get());

  tcp::acceptor acceptor(*impl->io);
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::Msg("recording tls server: listen: " + ec.message());
  // The port the system chose is read before the acceptor moves into Impl.
  const std::uint16_t port = acceptor.local_endpoint().port();
  impl->acceptor.emplace(std::move(acceptor));

  Impl* raw = impl.get();
  // Accept is queued before the thread starts, so the loop's first run already waits on the
  // listener.
  net::co_spawn(*raw->io, raw->Accept(), net::detached);
  // The thread holds a raw Impl pointer; Stop joins it before Impl can be freed, and the
  // destructor calls Stop.
  raw->thread = std::thread([raw] { raw->io->run(); });
  return std::unique_ptr<RecordingTlsServer>(new RecordingTlsServer(std::move(impl), port));
}

void RecordingTlsServer::Stop() {
  if (impl_ == nullptr || impl_->stopped) return;
  impl_->stopped = true;
  impl_->io->stop();
  // Joining before the resets means no coroutine is running while the acceptor and the context are
  // destroyed.
  impl_->thread.join();
  impl_->acceptor.reset();
  impl_->io.reset();  // destroys every suspended connection with its socket
}

int RecordingTlsServer::connections() const { return impl_->connections.load(); }
int RecordingTlsServer::handshakes() const { return impl_->handshakes.load(); }

std::vector<bool> RecordingTlsServer::Resumed() const {
  // Copies under mu, so the caller gets a snapshot while connections keep appending.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->resumed;
}

std::vector<std::vector<std::uint8_t>> RecordingTlsServer::ClientHellos() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->client_hellos;
}

std::vector<std::string> RecordingTlsServer::Received() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received;
}

}  // namespace testing_support
