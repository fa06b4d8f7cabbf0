// Benchmark of the alt-TLS side: the service in process in front of an HTTPS origin on loopback
// (a small one of its own, below, that answers at once),
// with the system's DNS server (knotd) publishing the origin's pin and the origin's address
// overridden to its test port, so that after the first connection every pin lookup is a cache
// hit. Measured, each next to the same work done against the origin directly:
//   (a) requests per second through the HTTP bridge on keep-alive connections (1 and 4 clients);
//   (b) new connections per second through the TLS front, passthrough and trusted mode (a local
//       authority in a temporary state directory), each a full handshake and one request, with
//       the median time to first byte and what the front adds to it;
//   (b') requests per second on keep-alive TLS connections terminated by the front (trusted
//       mode), served by the bridge inside;
//   (c) the cost of a leaf from the front's certificate cache, cold (every name new: a key and a
//       signature) and warm (the cached leaf).
// Counts are bounded (BENCH_REQUESTS, BENCH_CONNECTIONS, BENCH_LEAVES); loopback only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "altls/ca/local_ca.h"
#include "altls/front/front.h"
#include "altls/service/service.h"
#include "platform/fs/fs.h"
#include "testing/knot_server.h"
#include "testing/spki_digest.h"
#include "testing/test_ca.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kName[] = "shop.veln";
constexpr std::size_t kBodySize = 1024;
constexpr int kWarmup = 20;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "altls_bench: %s\n", what.c_str());
  std::exit(1);
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A client TLS context that trusts one root, checks the host name and never resumes a session,
// so that every connection is a full handshake.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
std::unique_ptr<SSL_CTX, CtxFree> ClientContext(const std::string& root_pem) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) Fail("SSL_CTX_new");
  BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (root == nullptr || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root) != 1) {
    Fail("cannot load the root certificate");
  }
  X509_free(root);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  return ctx;
}

// One client connection, plain or TLS, with every wait bounded by socket timeouts.
class Conn {
 public:
  Conn(std::uint16_t port, SSL_CTX* tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) Fail("socket");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      Fail("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    }
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, kName);
    SSL_set1_host(ssl_, kName);
    if (SSL_connect(ssl_) != 1) {
      char err[256];
      ERR_error_string_n(ERR_get_error(), err, sizeof err);
      Fail(std::string("TLS handshake: ") + err);
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                     : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) Fail("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One response: its status and body size; `first_byte` is when its first byte arrived.
  struct Response {
    int status = 0;
    std::size_t body = 0;
    Clock::time_point first_byte;
  };
  Response Read() {
    Response r;
    std::size_t head_end;
    bool first = true;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      Fill();
      if (first) r.first_byte = Clock::now(), first = false;
      if (buf_.size() > 64 * 1024) Fail("response head too long");
    }
    if (first) r.first_byte = Clock::now();
    const std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) Fail("not an HTTP response");
    r.status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t cl = lower.find("\r\ncontent-length:");
    if (cl == std::string::npos) Fail("response without Content-Length: " + head);
    const std::size_t length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    while (buf_.size() < length) Fill();
    buf_.erase(0, length);
    r.body = length;
    return r;
  }

 private:
  void Fill() {
    char chunk[16384];
    const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                   : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) Fail("connection ended before the response did");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

std::string Request(bool keep_alive) {
  return std::string("GET /page HTTP/1.1\r\nHost: ") + kName +
         (keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}

void Check(const Conn::Response& r) {
  if (r.status != 200 || r.body != kBodySize) {
    Fail("unexpected answer: status " + std::to_string(r.status) + ", " +
         std::to_string(r.body) + " body bytes");
  }
}

// Requests per second on `clients` keep-alive connections to `port`, `total` requests in all.
double KeepAliveRate(std::uint16_t port, SSL_CTX* tls, int clients, int total) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int c = 0; c < clients; ++c) {
    conns.push_back(std::make_unique<Conn>(port, tls));
    for (int i = 0; i < kWarmup; ++i) {
      conns.back()->Send(Request(true));
      Check(conns.back()->Read());
    }
  }
  const std::string req = Request(true);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < total / clients; ++i) {
        conns[static_cast<std::size_t>(c)]->Send(req);
        Check(conns[static_cast<std::size_t>(c)]->Read());
      }
    });
  }
  for (auto& t : threads) t.join();
  return (total / clients * clients) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct ConnStats {
  double per_second;
  double ttfb_median_ms;
  double ttfb_p90_ms;
};

// `count` new connections to `port` one after another, each a full handshake (when `tls`) and one
// request; the time to first byte runs from the start of the TCP connect.
ConnStats NewConnections(std::uint16_t port, SSL_CTX* tls, int count) {
  const std::string req = Request(false);
  const auto one = [&] {
    const Clock::time_point start = Clock::now();
    Conn c(port, tls);
    c.Send(req);
    const Conn::Response r = c.Read();
    Check(r);
    return Millis(r.first_byte - start);
  };
  for (int i = 0; i < kWarmup; ++i) one();
  std::vector<double> ttfb;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) ttfb.push_back(one());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {count / seconds, Percentile(ttfb, 0.5), Percentile(ttfb, 0.9)};
}

// The HTTPS origin: TLS 1.3 with the given leaf, keep-alive, every request answered with the same
// body in one write; a thread per connection, TCP_NODELAY as production servers set it, and no
// session tickets, so that every connection is a full handshake.
class Origin {
 public:
  Origin(const testing_support::CertKeyPem& leaf, std::string body) : body_(std::move(body)) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    BIO* cert_bio = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx_.get(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), key) != 1) {
      Fail("origin: cannot load its leaf");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_set_num_tickets(ctx_.get(), 0);
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 512) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Fail(std::string("origin: listen: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;
  ~Origin() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (int i = 0; i < 500 && active_ > 0; ++i) std::this_thread::sleep_for(kPoll);
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static constexpr std::chrono::milliseconds kPoll{10};

  void AcceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;  // EINTR, or the listener shut down: the loop condition decides
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      {
        std::lock_guard lock(mu_);
        open_.insert(fd);
      }
      ++active_;
      std::thread([this, fd] {
        Serve(fd);
        {
          std::lock_guard lock(mu_);
          open_.erase(fd);
        }
        ::close(fd);
        --active_;
      }).detach();
    }
  }

  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char chunk[4096];
      for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          const int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0 || in.size() > 64 * 1024) break;
          in.append(chunk, static_cast<std::size_t>(n));
        }
        if (end == std::string::npos) break;
        const bool close = in.substr(0, end).find("Connection: close") != std::string::npos;
        in.erase(0, end + 4);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(body_.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" +
            body_;
        if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0 || close) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  std::string body_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::mutex mu_;
  std::set<int> open_;
  std::thread acceptor_;
};

// A service wired to the DNS server and the origin, reporting its failures on standard error.
std::unique_ptr<altls::Service> StartService(const std::string& resolver, std::uint16_t origin,
                                             std::shared_ptr<const altls::LocalCA> ca,
                                             std::atomic<int>& errors) {
  auto s = std::make_unique<altls::Service>();
  s->ResolverAddr = resolver;
  const std::string origin_addr = "127.0.0.1:" + std::to_string(origin);
  s->OriginAddr = [origin_addr](const altls::Context&,
                                std::string_view) -> base::Result<std::string> {
    return origin_addr;
  };
  s->CA = std::move(ca);
  s->Stores = altls::TrustStores{};  // never the machine's own trust stores
  s->OnError = [&errors](const std::string& host, const base::Error& err) {
    if (errors++ < 5) std::fprintf(stderr, "altls_bench: %s: %s\n", host.c_str(), err.message().c_str());
  };
  if (auto r = s->Start(); !r) Fail(r.error().message());
  return s;
}

void PrintConnRow(const char* label, const ConnStats& s, const ConnStats* direct) {
  std::printf("%-34s%10.0f%12.3f%12.3f", label, s.per_second, s.ttfb_median_ms, s.ttfb_p90_ms);
  if (direct != nullptr) {
    std::printf("%+14.3f%10.2f", s.ttfb_median_ms - direct->ttfb_median_ms,
                s.per_second / direct->per_second);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  const int requests = EnvInt("BENCH_REQUESTS", 4000);
  const int connections = EnvInt("BENCH_CONNECTIONS", 500);
  const int leaves = std::min(EnvInt("BENCH_LEAVES", 200), static_cast<int>(altls::kMaxCachedLeaves));
  if (!testing_support::KnotServer::Available()) Fail("knotd is not installed");

  auto test_ca = testing_support::TestCa::Create();
  if (!test_ca) Fail(test_ca.error().message());
  auto leaf = test_ca->Issue({.dns_names = {kName}});
  if (!leaf) Fail(leaf.error().message());
  auto pin = testing_support::SpkiSha256Hex(leaf->cert_pem);
  if (!pin) Fail(pin.error().message());
  auto origin = std::make_unique<Origin>(*leaf, std::string(kBodySize, 'o'));
  // A long TTL: the pin stays cached for the whole run after the first lookup.
  const std::string zone =
      "$ORIGIN veln.\n$TTL 3600\n@ IN SOA ns.veln. admin.veln. 1 3600 600 86400 60\n"
      "@ IN NS ns.veln.\nns IN A 127.0.0.1\nshop IN A 127.0.0.1\n_443._tcp.shop IN TLSA 3 1 1 " +
      *pin + "\n";
  auto dns = testing_support::KnotServer::Start({{"veln", zone}});
  if (!dns) Fail(dns.error().message());

  auto state = platform::fs::TempDir::Create("veln-altls-bench-");
  if (!state) Fail(state.error().message());
  auto local_ca = altls::OpenLocalCA(state->path(), {"veln"});
  if (!local_ca) Fail(local_ca.error().message());
  const auto ca = std::make_shared<const altls::LocalCA>(std::move(*local_ca));

  const auto origin_ctx = ClientContext(test_ca->cert_pem());
  const auto local_ctx = ClientContext(ca->RootPEM());
  std::atomic<int> errors{0};

  // (a) and (b) passthrough: the service without a local authority.
  auto plain = StartService((*dns)->Addr(), origin->port(), nullptr, errors);
  const auto [bridge_port, front_port] = plain->Ports();
  std::printf("HTTP requests of %zu-byte answers on keep-alive connections, %d in all\n",
              kBodySize, requests);
  std::printf("%-34s%10s%10s\n", "", "req/s", "ratio");
  for (int clients : {1, 4}) {
    const double direct = KeepAliveRate(origin->port(), origin_ctx.get(), clients, requests);
    const double bridged = KeepAliveRate(bridge_port, nullptr, clients, requests);
    std::printf("%-34s%10.0f\n", ("origin directly (TLS), " + std::to_string(clients) +
                                  " client(s)").c_str(), direct);
    std::printf("%-34s%10.0f%10.3f\n", ("through the bridge, " + std::to_string(clients) +
                                        " client(s)").c_str(), bridged, bridged / direct);
  }

  std::printf("\nnew TLS connections, one after another, %d each: a full handshake and one "
              "request\n", connections);
  std::printf("%-34s%10s%12s%12s%14s%10s\n", "", "conn/s", "TTFB ms", "p90 ms", "added ms",
              "ratio");
  const ConnStats direct = NewConnections(origin->port(), origin_ctx.get(), connections);
  PrintConnRow("origin directly", direct, nullptr);
  const ConnStats pass = NewConnections(front_port, origin_ctx.get(), connections);
  PrintConnRow("front, passthrough", pass, &direct);
  plain->Stop();

  auto trusted = StartService((*dns)->Addr(), origin->port(), ca, errors);
  const ConnStats term = NewConnections(trusted->Ports().second, local_ctx.get(), connections);
  PrintConnRow("front, trusted (terminated)", term, &direct);
  std::printf("(time to first byte from the start of the TCP connect, warm pin and leaf caches; "
              "target: at most 1 ms added)\n");

  // Inside a terminated connection the browser's requests are the bridge's.
  std::printf("\nHTTP requests on keep-alive TLS connections through the front in trusted mode, "
              "%d in all\n", requests);
  for (int clients : {1, 4}) {
    const double direct_rate = KeepAliveRate(origin->port(), origin_ctx.get(), clients, requests);
    const double rate = KeepAliveRate(trusted->Ports().second, local_ctx.get(), clients, requests);
    std::printf("%-34s%10.0f\n", ("origin directly (TLS), " + std::to_string(clients) +
                                  " client(s)").c_str(), direct_rate);
    std::printf("%-34s%10.0f%10.3f\n", ("front, trusted, " + std::to_string(clients) +
                                        " client(s)").c_str(), rate, rate / direct_rate);
  }
  trusted->Stop();

  // (c) the front's certificate cache.
  auto front = std::make_shared<altls::TLSFront>();
  front->CA = ca;
  std::vector<std::string> names;
  for (int i = 0; i < leaves; ++i) names.push_back("n" + std::to_string(i) + ".veln");
  Clock::time_point start = Clock::now();
  for (const std::string& n : names) {
    if (!front->certFor(n)) Fail("cannot issue a leaf for " + n);
  }
  const double cold_us = Millis(Clock::now() - start) * 1000 / leaves;
  constexpr int kWarmRounds = 100;
  start = Clock::now();
  for (int round = 0; round < kWarmRounds; ++round) {
    for (const std::string& n : names) {
      if (!front->certFor(n)) Fail("no cached leaf for " + n);
    }
  }
  const double warm_us = Millis(Clock::now() - start) * 1000 / (leaves * kWarmRounds);
  std::printf("\nleaf for a name, %d names: cold cache %.1f us (a P-256 key and a signature), "
              "warm cache %.3f us\n", leaves, cold_us, warm_us);
  if (errors > 0) std::printf("(%d connections failed; the first are shown above)\n", errors.load());
  return errors > 0 ? 1 : 0;
}
