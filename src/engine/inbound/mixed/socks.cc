// SOCKS5 (no authentication, CONNECT, UDP ASSOCIATE) and SOCKS4/4a (CONNECT) on the server side.
// The success reply is deferred until the outbound stream exists, so a dead target shows as a
// failed CONNECT rather than a connected socket that never answers.
#include <array>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "engine/core/timeout.h"
#include "engine/inbound/mixed/session_internal.h"

namespace engine::inbound::internal {
namespace {

// SOCKS5 reply codes (REP field).
constexpr std::uint8_t kRepSucceeded = 0x00;
constexpr std::uint8_t kRepGeneralFailure = 0x01;
constexpr std::uint8_t kRepNotAllowed = 0x02;
constexpr std::uint8_t kRepNetworkUnreachable = 0x03;
constexpr std::uint8_t kRepHostUnreachable = 0x04;
constexpr std::uint8_t kRepConnectionRefused = 0x05;
constexpr std::uint8_t kRepTtlExpired = 0x06;
constexpr std::uint8_t kRepCommandNotSupported = 0x07;
constexpr std::uint8_t kRepAddressTypeNotSupported = 0x08;

// SOCKS5 request fields.
constexpr std::uint8_t kMethodNoAuth = 0x00;
constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;
constexpr std::uint8_t kCmdConnect = 0x01;
constexpr std::uint8_t kCmdUdpAssociate = 0x03;
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

// SOCKS4 reply codes (CD field of the reply).
constexpr std::uint8_t kSocks4Granted = 0x5A;
constexpr std::uint8_t kSocks4Rejected = 0x5B;
// Bound for the SOCKS4 user ID and SOCKS4a name fields, which end at a NUL byte.
constexpr std::size_t kSocks4FieldLimit = 1024;

std::uint8_t Byte(std::string_view data, std::size_t i) {
  return static_cast<std::uint8_t>(data[i]);
}

std::uint16_t Port(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>((Byte(data, at) << 8) | Byte(data, at + 1));
}

// `raw` holds exactly 4 or 16 bytes.
net::ip::address_v4 AddressV4(std::string_view raw) {
  net::ip::address_v4::bytes_type b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = Byte(raw, i);
  return net::ip::address_v4(b);
}

net::ip::address_v6 AddressV6(std::string_view raw) {
  net::ip::address_v6::bytes_type b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = Byte(raw, i);
  return net::ip::address_v6(b);
}

std::uint8_t Socks5ReplyCode(const Error& e) {
  if (e.Is(ErrNotAllowed)) return kRepNotAllowed;
  if (e.Is(ErrNetworkUnreachable)) return kRepNetworkUnreachable;
  if (e.Is(ErrHostUnreachable)) return kRepHostUnreachable;
  if (e.Is(ErrConnectionRefused)) return kRepConnectionRefused;
  if (e.Is(ErrTimeout)) return kRepTtlExpired;
  return kRepGeneralFailure;
}

// `05 METHOD`. (Built outside coroutines: g++ 12 miscompiles braced lists inside them.)
std::string MethodReply(std::uint8_t method) {
  std::string out(2, '\x05');
  out[1] = static_cast<char>(method);
  return out;
}

// `05 REP 00 01 0.0.0.0:0`: clients ignore the bound address of a CONNECT reply.
std::string Socks5Reply(std::uint8_t rep) {
  return std::string{'\x05', static_cast<char>(rep), '\x00', '\x01', '\0', '\0', '\0', '\0', '\0',
                     '\0'};
}

}  // namespace

std::string Socks5Reply(std::uint8_t rep, const net::ip::address& bound_ip,
                        std::uint16_t bound_port) {
  std::string out = {'\x05', static_cast<char>(rep), '\x00'};
  if (bound_ip.is_v4()) {
    out += static_cast<char>(kAtypIpv4);
    for (std::uint8_t b : bound_ip.to_v4().to_bytes()) out += static_cast<char>(b);
  } else {
    out += static_cast<char>(kAtypIpv6);
    for (std::uint8_t b : bound_ip.to_v6().to_bytes()) out += static_cast<char>(b);
  }
  out += static_cast<char>(bound_port >> 8);
  out += static_cast<char>(bound_port & 0xFF);
  return out;
}

namespace {

// Reads the greeting and the request; answers the greeting. Returns the destination and sets
// `command` (CONNECT or UDP ASSOCIATE); on an error `refusal` holds the reply code to send, or 0
// when nothing more is to be sent.
net::awaitable<Result<Destination>> ReadSocks5Request(Session& s, std::uint8_t& refusal,
                                                      std::uint8_t& command) {
  BufferedReader& r = s.reader();
  refusal = kRepGeneralFailure;
  // Greeting: VER NMETHODS METHODS...
  if (Result<void> got = co_await r.Need(2); !got) co_return got.error();
  const std::size_t nmethods = Byte(r.data(), 1);
  if (Result<void> got = co_await r.Need(2 + nmethods); !got) co_return got.error();
  const std::string_view methods = r.data().substr(2, nmethods);
  const bool no_auth = methods.find(static_cast<char>(kMethodNoAuth)) != std::string_view::npos;
  r.Consume(2 + nmethods);
  if (!no_auth) {
    (void)co_await s.Send(MethodReply(kMethodNoneAcceptable));
    refusal = 0;
    co_return Error::Msg("socks5: no acceptable authentication method");
  }
  if (Result<void> sent = co_await s.Send(MethodReply(kMethodNoAuth)); !sent) {
    refusal = 0;
    co_return sent.error();
  }

  // Request: VER CMD RSV ATYP DST.ADDR DST.PORT
  if (Result<void> got = co_await r.Need(4); !got) co_return got.error();
  const std::uint8_t version = Byte(r.data(), 0);
  command = Byte(r.data(), 1);
  const std::uint8_t atyp = Byte(r.data(), 3);
  if (version != 0x05) co_return Error::Msg("socks5: bad request version");
  std::size_t addr_len = 0;
  switch (atyp) {
    case kAtypIpv4:
      addr_len = 4;
      break;
    case kAtypIpv6:
      addr_len = 16;
      break;
    case kAtypDomain:
      if (Result<void> got = co_await r.Need(5); !got) co_return got.error();
      addr_len = 1 + std::size_t{Byte(r.data(), 4)};
      break;
    default:
      refusal = kRepAddressTypeNotSupported;
      co_return Error::Msg("socks5: unsupported address type");
  }
  if (Result<void> got = co_await r.Need(4 + addr_len + 2); !got) co_return got.error();
  const std::string_view req = r.data();
  const std::uint16_t port = Port(req, 4 + addr_len);
  Destination dest;
  if (atyp == kAtypIpv4) {
    dest = Destination::Address(AddressV4(req.substr(4, 4)), port);
  } else if (atyp == kAtypIpv6) {
    dest = Destination::Address(AddressV6(req.substr(4, 16)), port);
  } else {
    std::string name(req.substr(5, addr_len - 1));
    if (name.empty()) co_return Error::Msg("socks5: empty domain name");
    dest = Destination::Name(std::move(name), port);
  }
  r.Consume(4 + addr_len + 2);
  const bool udp_offered = command == kCmdUdpAssociate && s.options().connect_packet;
  if (command != kCmdConnect && !udp_offered) {
    refusal = kRepCommandNotSupported;
    co_return Error::Msg("socks5: command not supported");
  }
  co_return dest;
}

}  // namespace

net::awaitable<void> ServeSocks5(Session& s) {
  std::uint8_t refusal = kRepGeneralFailure;
  std::uint8_t command = 0;
  Result<Destination> dest = co_await WithTimeout(ReadSocks5Request(s, refusal, command),
                                                  s.options().handshake_timeout, "socks5 request");
  if (!dest) {
    // A client that vanished or stalled mid-request gets no reply; a malformed one does.
    const bool peer_gone =
        dest.error().Is(ErrUnexpectedEof) || dest.error().Is(ErrIo) || dest.error().Is(ErrTimeout);
    if (refusal != 0 && !peer_gone) (void)co_await s.Send(Socks5Reply(refusal));
    co_return;
  }
  // The request's address only says where the client will send from; it is not a destination.
  if (command == kCmdUdpAssociate) co_return co_await ServeUdpAssociation(s);
  s.meta().destination = std::move(*dest);
  Result<std::unique_ptr<Stream>> remote = co_await s.Connect(Socks5Reply(kRepSucceeded));
  if (!remote) {
    if (!s.closed()) (void)co_await s.Answer(Socks5Reply(Socks5ReplyCode(remote.error())));
    co_return;
  }
  if (Result<void> sent = co_await s.Answer(Socks5Reply(kRepSucceeded)); !sent) {
    s.Untrack(remote->get());
    (*remote)->Close();
    co_return;
  }
  co_await s.RelayWith(std::move(*remote));
}

namespace {

// Reads bytes up to a NUL starting at `at`; returns the field without the NUL.
net::awaitable<Result<std::string>> ReadNulTerminated(BufferedReader& r, std::size_t at) {
  for (;;) {
    const std::string_view data = r.data();
    const std::size_t nul = data.find('\0', at);
    if (nul != std::string_view::npos) co_return std::string(data.substr(at, nul - at));
    if (data.size() - at > kSocks4FieldLimit) co_return Error::Msg("socks4: field too long");
    Result<std::size_t> n = co_await r.More();
    if (!n) co_return n.error();
    if (*n == 0) co_return Error(ErrUnexpectedEof);
  }
}

// SOCKS4 request: VN=4 CD DSTPORT(2) DSTIP(4) USERID NUL, and for SOCKS4a (DSTIP 0.0.0.x with
// x != 0) a host name NUL after the user ID.
net::awaitable<Result<Destination>> ReadSocks4Request(Session& s, bool& reply) {
  BufferedReader& r = s.reader();
  reply = false;
  if (Result<void> got = co_await r.Need(8); !got) co_return got.error();
  const std::uint8_t command = Byte(r.data(), 1);
  const std::uint16_t port = Port(r.data(), 2);
  const net::ip::address_v4 ip = AddressV4(r.data().substr(4, 4));
  Result<std::string> user = co_await ReadNulTerminated(r, 8);
  if (!user) {
    reply = !user.error().Is(ErrUnexpectedEof) && !user.error().Is(ErrIo);
    co_return user.error();
  }
  std::size_t used = 8 + user->size() + 1;
  Destination dest = Destination::Address(ip, port);
  // 0.0.0.x with x != 0 marks the SOCKS4a form.
  if (ip.to_uint() > 0 && ip.to_uint() < 256) {
    Result<std::string> name = co_await ReadNulTerminated(r, used);
    if (!name) {
      reply = !name.error().Is(ErrUnexpectedEof) && !name.error().Is(ErrIo);
      co_return name.error();
    }
    used += name->size() + 1;
    if (name->empty()) {
      reply = true;
      r.Consume(used);
      co_return Error::Msg("socks4a: empty host name");
    }
    dest = Destination::Name(std::move(*name), port);
  }
  r.Consume(used);
  if (command != kCmdConnect) {
    reply = true;
    co_return Error::Msg("socks4: command not supported");
  }
  co_return dest;
}

// `00 CD 0000 00000000`.
std::string Socks4Reply(std::uint8_t code) {
  return std::string{'\0', static_cast<char>(code), '\0', '\0', '\0', '\0', '\0', '\0'};
}

}  // namespace

net::awaitable<void> ServeSocks4(Session& s) {
  bool reply = false;
  Result<Destination> dest = co_await WithTimeout(ReadSocks4Request(s, reply),
                                                  s.options().handshake_timeout, "socks4 request");
  if (!dest) {
    if (reply) (void)co_await s.Send(Socks4Reply(kSocks4Rejected));
    co_return;
  }
  s.meta().destination = std::move(*dest);
  Result<std::unique_ptr<Stream>> remote = co_await s.Connect(Socks4Reply(kSocks4Granted));
  if (!remote) {
    if (!s.closed()) (void)co_await s.Answer(Socks4Reply(kSocks4Rejected));
    co_return;
  }
  if (Result<void> sent = co_await s.Answer(Socks4Reply(kSocks4Granted)); !sent) {
    s.Untrack(remote->get());
    (*remote)->Close();
    co_return;
  }
  co_await s.RelayWith(std::move(*remote));
}

}  // namespace engine::inbound::internal
