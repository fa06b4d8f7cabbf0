/*
 * Serves HTTP/1.1 on loopback for the tests. Start binds a system-chosen port and spawns an accept
 * thread. That thread hands each connection to its own worker thread, recording the descriptor in
 * open_ and the thread in workers_ under mu_. Each worker reads one request head, answers "/" or
 * "/big" (404 otherwise), then half-closes and briefly drains. Stop sets stopping_, which every
 * poll loop rechecks at least every 100 ms. It then joins the acceptor, shuts down the descriptors
 * still in open_ and joins the workers.
 */
#include "tests/integration/origin.h"

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "platform/crypto/crypto.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace integration {
namespace {

// A request head longer than this is refused: nothing the tests send comes close.
constexpr std::size_t kMaxHead = 16 * 1024;
// Every blocking wait wakes this often to notice Stop.
constexpr int kPollMs = 100;

// Deterministic bytes that do not compress or repeat at any small period (xorshift64).
std::string PseudoRandom(std::size_t size) {
  std::string out(size, '\0');
  // The fixed nonzero seed makes every run produce the same bytes; xorshift must never start from
  // zero.
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each state supplies up to eight bytes, lowest first; for a size of 10, the last state
    // supplies only its two low bytes.
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      out[i + j] = static_cast<char>((x >> (8 * j)) & 0xff);
    }
  }
  return out;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a return of 0
    // is also treated as failure.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<HttpOrigin>> HttpOrigin::Start(std::size_t big_size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Msg(std::string("origin: socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 from the zeroed address lets the system pick a port, and getsockname reads back the
  // chosen one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return base::Error::Msg("origin: listen: " + why);
  }
  std::unique_ptr<HttpOrigin> origin(
      new HttpOrigin(fd, ntohs(addr.sin_port), PseudoRandom(big_size)));
  // The raw pointer stays valid, because the destructor calls Stop, which joins this thread.
  origin->acceptor_ = std::thread([o = origin.get()] { o->AcceptLoop(); });
  return origin;
}

HttpOrigin::HttpOrigin(int listen_fd, std::uint16_t port, std::string big)
    : listen_fd_(listen_fd),
      port_(port),
      big_(std::move(big)),
      big_sha256_(base::HexEncode(platform::crypto::Sha256(big_))) {}

HttpOrigin::~HttpOrigin() { Stop(); }

void HttpOrigin::Stop() {
  if (stopping_.exchange(true)) return;
  // The acceptor is joined before the listener is closed and the worker list is taken, so no new
  // worker can be added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joining happens outside mu_ because each worker takes mu_ to erase its descriptor.
  for (std::thread& t : workers) t.join();
}

void HttpOrigin::AcceptLoop() {
  while (!stopping_) {
    pollfd p{.fd = listen_fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The insert and the thread start happen under one lock, so Serve's erase always comes after
    // the insert.
    open_.insert(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpOrigin::Serve(int fd) {
  std::string head;
  char buf[4096];
  // The size is checked before each append, so a head may grow to as much as kMaxHead plus 4095
  // bytes.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead && !stopping_) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    ++requests_;
    // "GET /path HTTP/1.1"
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    // For "GET /big HTTP/1.1", sp1 is 3 and sp2 is 8, which gives "/big". A head with no space
    // gives an empty path and a 404.
    const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string* body = nullptr;
    if (path == "/") body = &kPage;
    if (path == "/big") body = &big_;
    std::string reply;
    if (body == nullptr) {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: " +
              std::string(body == &kPage ? "text/html" : "application/octet-stream") +
              "\r\nContent-Length: " + std::to_string(body->size()) +
              "\r\nConnection: close\r\n\r\n";
    }
    // A request whose method is not GET gets only the status line and headers.
    if (SendAll(fd, reply.data(), reply.size()) && body != nullptr && method == "GET") {
      SendAll(fd, body->data(), body->size());
    }
  }
  {
    std::lock_guard lock(mu_);
    // The descriptor leaves open_ before it is closed, so Stop never shuts down a descriptor
    // number that has since been reused.
    open_.erase(fd);
  }
  // Half-close, then wait (bounded) for the peer's end, so that closing with unread bytes never
  // resets a connection whose answer is still on its way.
  ::shutdown(fd, SHUT_WR);
  // The drain is bounded at 20 polls of 100 ms, about two seconds, and ends early on stopping_.
  for (int i = 0; i < 20 && !stopping_; ++i) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    if (::recv(fd, buf, sizeof(buf), 0) <= 0) break;
  }
  ::close(fd);
}

}  // namespace integration
