#include "engine/tls/fingerprint/hello_listener.h"

#include <algorithm>

#include "base/scope_exit.h"
#include "engine/tls/fingerprint/profile.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine::tls::fingerprint {
namespace {

bool Ready(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

HelloListener::HelloListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

HelloListener::~HelloListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<HelloListener::Bytes> HelloListener::ReadHello(int timeout_ms) {
  if (!Ready(fd_, timeout_ms)) return std::nullopt;
  const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return std::nullopt;
  base::ScopeExit close_conn([conn] { ::close(conn); });
  Bytes record;
  std::size_t want = 5;
  while (record.size() < want) {  // bounded: each pass reads at least one byte or returns
    if (!Ready(conn, timeout_ms)) return std::nullopt;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(conn, buf, std::min(sizeof buf, want - record.size()), 0);
    if (n <= 0) return std::nullopt;
    record.insert(record.end(), buf, buf + n);
    if (record.size() == 5) {
      if (record[0] != 0x16) return std::nullopt;
      want = 5 + (std::size_t{record[3]} << 8 | record[4]);
    }
  }
  record_header_.assign(record.begin(), record.begin() + 5);
  return Bytes(record.begin() + 5, record.end());
}

std::vector<std::uint16_t> NoGrease(const std::vector<std::uint16_t>& v) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t x : v) {
    if (!IsGrease(x)) out.push_back(x);
  }
  return out;
}

std::vector<std::uint16_t> WireTypes(const ParsedClientHello& h) {
  std::vector<std::uint16_t> out;
  for (const HelloExtension& e : h.extensions) {
    if (!IsGrease(e.type)) out.push_back(e.type);
  }
  return out;
}

std::vector<std::uint16_t> SortedTypes(const ParsedClientHello& h) {
  std::vector<std::uint16_t> out = WireTypes(h);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::uint16_t, std::size_t>> KeyShares(const ParsedClientHello& h) {
  std::vector<std::pair<std::uint16_t, std::size_t>> out;
  for (const HelloKeyShare& s : h.key_shares) {
    out.emplace_back(IsGrease(s.group) ? kGrease : s.group, s.key.size());
  }
  return out;
}

std::vector<std::uint16_t> DifferentBodies(const ParsedClientHello& a, const ParsedClientHello& b,
                                           const std::vector<std::uint16_t>& types) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t type : types) {
    const HelloExtension* x = a.Find(type);
    const HelloExtension* y = b.Find(type);
    if (x == nullptr || y == nullptr || x->body != y->body) out.push_back(type);
  }
  return out;
}

std::optional<EchFields> GreaseEch(const ParsedClientHello& h) {
  const HelloExtension* ech = h.Find(0xfe0d);
  // type(1) kdf(2) aead(2) config_id(1) enc<2> payload<2>
  if (ech == nullptr || ech->body.size() < 10) return std::nullopt;
  const std::vector<std::uint8_t>& b = ech->body;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); };
  EchFields f;
  f.type = b[0];
  f.kdf = u16(1);
  f.aead = u16(3);
  f.enc_length = u16(6);
  if (b.size() < 10u + f.enc_length) return std::nullopt;
  f.payload_length = u16(8u + f.enc_length);
  return f;
}

}  // namespace engine::tls::fingerprint
