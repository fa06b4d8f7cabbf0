/*
 * A blocking test client for the proxy's UDP ASSOCIATE. Associate opens a loopback UDP socket,
 * sends the greeting and request over TCP, and reads back the relay endpoint. Send, Receive and
 * Exchange then add and strip the SOCKS5 UDP header on datagrams to and from that endpoint. The
 * association lasts as long as the TCP control connection, which CloseControl ends.
 */
#include "engine/inbound/mixed/testing/socks5_udp_client.h"

#include <array>
#include <span>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/inbound/mixed/socks_udp.h"
#include <sys/socket.h>
#include <sys/time.h>

namespace engine::inbound::testing {

using tcp = net::ip::tcp;
using udp = net::ip::udp;

namespace {

void SetReceiveTimeout(int fd, std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

Result<std::unique_ptr<Socks5UdpClient>> Socks5UdpClient::Associate(const tcp::endpoint& proxy) {
  std::unique_ptr<Socks5UdpClient> c(new Socks5UdpClient());
  boost::system::error_code ec;
  c->udp_.open(udp::v4(), ec);
  if (!ec) c->udp_.bind(udp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) return Error::Msg("udp socket: " + ec.message());
  c->control_.connect(proxy, ec);
  if (ec) return Error::Msg("connect: " + ec.message());
  // The timeout stops the blocking reads of the reply from hanging the test for more than ten
  // seconds when the proxy never answers.
  SetReceiveTimeout(c->control_.native_handle(), std::chrono::seconds(10));
  // No authentication; UDP ASSOCIATE naming the address we send from.
  const udp::endpoint self = c->udp_.local_endpoint();
  // A greeting offering one method (no authentication), then VER 5, CMD 3, RSV, ATYP 1 and
  // 127.0.0.1. The port bytes follow big-endian, so port 40000 gives 0x9C 0x40.
  std::string request = {'\x05', '\x01', '\x00', '\x05', '\x03', '\x00', '\x01', 127, 0, 0, 1};
  request += static_cast<char>(self.port() >> 8);
  request += static_cast<char>(self.port() & 0xFF);
  net::write(c->control_, net::buffer(request), ec);
  if (ec) return Error::Msg("write request: " + ec.message());
  // Reads the two-byte method reply, then VER REP RSV ATYP. head[1] is the chosen method and
  // head[3] is the REP code, and both are 0 on success.
  std::array<std::uint8_t, 2 + 4> head{};
  net::read(c->control_, net::buffer(head), ec);
  if (ec) return Error::Msg("read reply: " + ec.message());
  if (head[1] != 0x00 || head[3] != 0x00) return Error::Msg("reply: refused");
  const std::size_t addr_len = head[5] == 0x01 ? 4 : head[5] == 0x04 ? 16 : 0;
  if (addr_len == 0) return Error::Msg("reply: unexpected address type");
  std::string rest(addr_len + 2, '\0');
  net::read(c->control_, net::buffer(rest), ec);
  if (ec) return Error::Msg("read reply: " + ec.message());
  // Prefixing three zero bytes turns the reply's address into a UDP header, so
  // ParseSocks5UdpHeader can decode it.
  std::string header = std::string(3, '\0') + static_cast<char>(head[5]) + rest;
  Result<Socks5UdpHeader> bound =
      ParseSocks5UdpHeader({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()});
  if (!bound) return bound.error().Wrap("reply");
  c->relay_ = udp::endpoint(bound->destination.address(), bound->destination.port);
  return c;
}

Result<void> Socks5UdpClient::SendRaw(std::string_view datagram) {
  boost::system::error_code ec;
  udp_.send_to(net::buffer(datagram), relay_, 0, ec);
  if (ec) return Error::Msg("send: " + ec.message());
  return {};
}

Result<void> Socks5UdpClient::Send(const Destination& to, std::string_view payload) {
  Result<std::string> header = Socks5UdpHeaderFor(to);
  if (!header) return header.error();
  return SendRaw(*header + std::string(payload));
}

std::optional<Datagram> Socks5UdpClient::Receive(std::chrono::milliseconds limit) {
  SetReceiveTimeout(udp_.native_handle(), limit);
  // 65535 bytes holds any UDP payload. A timeout or error makes recv return -1, which gives
  // nullopt.
  std::string buf(65535, '\0');
  const ssize_t n = ::recv(udp_.native_handle(), buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  Result<Socks5UdpHeader> h =
      ParseSocks5UdpHeader({reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()});
  if (!h) return std::nullopt;
  // The payload is what follows the parsed header, and the destination names where the answer came
  // from.
  return Datagram{h->destination, buf.substr(h->size)};
}

std::optional<Datagram> Socks5UdpClient::Exchange(const Destination& to, std::string_view payload,
                                                  std::chrono::milliseconds limit) {
  if (!Send(to, payload)) return std::nullopt;
  return Receive(limit);
}

void Socks5UdpClient::CloseControl() {
  boost::system::error_code ignored;
  control_.close(ignored);
}

}  // namespace engine::inbound::testing
