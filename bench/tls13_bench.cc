// Measurements of the engine's own TLS 1.3 client, for bench/tls13_bench.sh:
//
//   tls13_bench records <suite id, e.g. 0x1301> <seconds>
//     Seals, then opens, 16 KiB application-data records on this thread for about <seconds> of
//     CPU time each; prints "seal <MB/s> open <MB/s>" (MB = 10^6 bytes of plaintext per second
//     of CPU time, as `openssl speed` counts).
//   tls13_bench handshakes <count>
//     Runs <count> full handshakes each with this client and with OpenSSL's libssl client,
//     alternating, against one in-process OpenSSL TLS 1.3 server on 127.0.0.1 (X25519, ECDSA
//     P-256 certificate pinned by both clients, no tickets). Each handshake is timed from the
//     TCP connect to a usable stream; prints "ours <median µs> openssl <median µs>".
//
// Every loop is bounded. Nothing leaves loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "engine/core/testing/coro.h"
#include "engine/core/testing/streams.h"
#include "engine/tls/tls13/client.h"
#include "engine/tls/tls13/key_schedule.h"
#include "engine/tls/tls13/record.h"
#include "engine/tls/tls13/testing/test_hello.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace tls13 = engine::tls13;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tls13_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

void Must(base::Result<void> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message());
}

// This thread's CPU time in seconds. `openssl speed` divides by its CPU time too (unless given
// -elapsed), so both sides are measured alike, however busy the machine is.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Records in flight, as in the client: sealing fills a write of four records, opening reads from
// a buffer of a few records; both stay in the caches, as they do in the client.
constexpr std::size_t kSealSlots = 4;
constexpr std::size_t kOpenRecords = 8;
constexpr std::uint64_t kMaxRecords = 50'000'000;  // bounds each loop whatever the clock says

void Records(std::uint16_t suite_id, double seconds) {
  const tls13::CipherSuite* suite = tls13::FindCipherSuite(suite_id);
  if (suite == nullptr) Die("unknown suite");
  const std::vector<std::uint8_t> secret(suite->hash_size, 0x5c);
  const std::vector<std::uint8_t> plain(tls13::kMaxPlaintext, 0xa5);
  constexpr std::size_t kRecordSize = tls13::kMaxSealedRecord;
  std::vector<std::uint8_t> sealed(std::max(kSealSlots, kOpenRecords) * kRecordSize);

  tls13::RecordCipher writer;
  Must(writer.Init(*suite, secret), "seal keys");
  std::uint64_t sealed_count = 0;
  const double seal_start = CpuSeconds();
  double seal_time = 0;
  while (sealed_count < kMaxRecords && seal_time < seconds) {
    for (std::size_t i = 0; i < kSealSlots; ++i) {
      Must(writer.Seal(tls13::ContentType::kApplicationData, plain, 0,
                       sealed.data() + i * kRecordSize),
           "seal");
    }
    sealed_count += kSealSlots;
    seal_time = CpuSeconds() - seal_start;
  }

  // Records with sequence numbers 0..kOpenRecords-1, opened over and over by a reader that is
  // keyed again (back to 0) each round; the time that takes is not counted.
  tls13::RecordCipher fresh;
  Must(fresh.Init(*suite, secret), "seal keys");
  for (std::size_t i = 0; i < kOpenRecords; ++i) {
    Must(
        fresh.Seal(tls13::ContentType::kApplicationData, plain, 0, sealed.data() + i * kRecordSize),
        "seal");
  }
  std::vector<std::uint8_t> out(tls13::kMaxPlaintext + 1);
  tls13::RecordCipher reader;
  std::uint64_t opened_count = 0;
  double open_time = 0;
  while (opened_count < kMaxRecords && open_time < seconds) {
    Must(reader.Init(*suite, secret), "open keys");
    const double round_start = CpuSeconds();
    for (std::size_t i = 0; i < kOpenRecords; ++i) {
      base::Result<tls13::OpenedRecord> r =
          reader.Open(std::span(sealed.data() + i * kRecordSize, kRecordSize), out.data());
      if (!r || r->content.size() != tls13::kMaxPlaintext) Die("open failed");
    }
    open_time += CpuSeconds() - round_start;
    opened_count += kOpenRecords;
  }
  const double mb = static_cast<double>(tls13::kMaxPlaintext) / 1e6;
  std::printf("seal %.1f open %.1f\n", static_cast<double>(sealed_count) * mb / seal_time,
              static_cast<double>(opened_count) * mb / open_time);
}

struct Identity {
  std::string cert_pem;
  tls13::testing::PkeyPtr key;
};

// The server: accepts `total` connections one after another, completes each handshake and waits
// for the client to close.
class OpenSslServer {
 public:
  OpenSslServer(const Identity& id, int total) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* bio = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, id.key.get()) != 1) {
      Die("server certificate");
    }
    X509_free(cert);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx_, "X25519");
    SSL_CTX_set_num_tickets(ctx_, 0);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Die("listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, total] { Serve(total); });
  }
  ~OpenSslServer() {
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void Serve(int total) {
    for (int i = 0; i < total; ++i) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) Die("accept");
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buf[256];
        while (SSL_read(ssl, buf, sizeof(buf)) > 0) {
        }
      }
      SSL_free(ssl);
      ERR_clear_error();
      close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

int ConnectLoopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Die("connect");
  return fd;
}

// OpenSSL's own client, verifying like ours: the pinned certificate, the name "localhost".
class OpenSslClient {
 public:
  explicit OpenSslClient(const Identity& id) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx_, "X25519");
    BIO* bio = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), cert) != 1) {
      Die("client trust");
    }
    X509_free(cert);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ~OpenSslClient() { SSL_CTX_free(ctx_); }

  Clock::duration Handshake(std::uint16_t port) {
    const Clock::time_point start = Clock::now();
    const int fd = ConnectLoopback(port);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1) Die("openssl client handshake");
    const Clock::duration took = Clock::now() - start;
    SSL_free(ssl);
    close(fd);
    return took;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
};

Clock::duration OurHandshake(net::io_context& io, std::uint16_t port,
                             const tls13::ChainVerifier& verify) {
  tls13::testing::TestHelloOptions hello;
  hello.server_name = "localhost";
  auto run = [&]() -> net::awaitable<engine::Result<Clock::duration>> {
    const Clock::time_point start = Clock::now();
    engine::Result<std::unique_ptr<engine::Stream>> raw =
        co_await engine::testing::ConnectTcp(port);
    if (!raw) co_return raw.error();
    tls13::HandshakeParams params;
    base::Result<tls13::OfferedHello> offered = tls13::testing::BuildTestHello(hello);
    if (!offered) co_return offered.error();
    params.hello = std::move(*offered);
    params.verify_chain = verify;
    engine::Result<std::unique_ptr<tls13::Tls13Stream>> s =
        co_await tls13::Handshake(std::move(*raw), std::move(params));
    if (!s) co_return s.error();
    const Clock::duration took = Clock::now() - start;
    (*s)->Close();
    co_return took;
  };
  std::optional<engine::Result<Clock::duration>> r = engine::testing::RunCo(io, run());
  if (!r) Die("our handshake did not finish");
  return Must(std::move(*r), "our handshake");
}

double MedianMicros(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::micro>(v[v.size() / 2]).count();
}

void Handshakes(int count) {
  constexpr int kWarmUp = 5;
  Identity id;
  id.key = Must(tls13::testing::GenerateKey("p256"), "key");
  id.cert_pem = Must(tls13::testing::MakeSelfSigned(id.key.get()), "certificate").pem;
  OpenSslServer server(id, 2 * (count + kWarmUp));
  OpenSslClient theirs(id);
  const tls13::ChainVerifier verify =
      Must(tls13::MakeWebPkiVerifier("localhost", {id.cert_pem}), "verifier");
  net::io_context io;
  std::vector<Clock::duration> ours_took, theirs_took;
  for (int i = 0; i < count + kWarmUp; ++i) {
    const Clock::duration a = OurHandshake(io, server.port(), verify);
    const Clock::duration b = theirs.Handshake(server.port());
    if (i >= kWarmUp) {
      ours_took.push_back(a);
      theirs_took.push_back(b);
    }
  }
  std::printf("ours %.1f openssl %.1f\n", MedianMicros(ours_took), MedianMicros(theirs_took));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "records" && argc == 4) {
    Records(static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 0)), std::atof(argv[3]));
    return 0;
  }
  if (mode == "handshakes" && argc == 3) {
    const int count = std::atoi(argv[2]);
    if (count < 1 || count > 100000) Die("count out of range");
    Handshakes(count);
    return 0;
  }
  std::fprintf(
      stderr, "usage: tls13_bench records <suite id> <seconds> | tls13_bench handshakes <count>\n");
  return 2;
}
