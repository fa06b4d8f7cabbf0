/*
 * Builds and parses XUDP frames that carry UDP inside a VLESS stream. Each frame is a 2-byte
 * big-endian meta length and the meta, then, for data, a 2-byte payload length and the payload.
 * Writing always uses session id 0. Parsing reads only the header and reports its size and the
 * payload length, leaving the payload itself to the caller.
 */
#include "engine/outbound/vless/xudp.h"

#include "engine/outbound/vless/request.h"

namespace engine::outbound {
namespace {

// Status and option bytes of the meta.
constexpr std::uint8_t kStatusNew = 0x01;
constexpr std::uint8_t kStatusKeep = 0x02;
constexpr std::uint8_t kStatusKeepAlive = 0x04;
constexpr std::uint8_t kOptionData = 0x01;
constexpr std::uint8_t kNetworkUdp = 0x02;

void PutU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

std::size_t U16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::size_t>(in[at] << 8 | in[at + 1]);
}

}  // namespace

base::Result<void> AppendXudpFrame(bool first, const Destination& to,
                                   std::span<const std::uint8_t> payload, std::string& out) {
  // Both length fields are 16-bit, so a payload above 65535 bytes cannot be framed.
  if (payload.size() > 0xffff) return base::Error::Msg("xudp: datagram too large");
  std::string meta = {'\0', '\0'};  // session id 0
  meta.push_back(static_cast<char>(first ? kStatusNew : kStatusKeep));
  meta.push_back(static_cast<char>(kOptionData));
  meta.push_back(static_cast<char>(kNetworkUdp));
  if (base::Result<void> r = AppendVlessAddress(to, meta); !r) return r.error();
  // Only the first frame carries these 8 zero bytes.
  if (first) meta.append(8, '\0');  // no global id
  PutU16(out, meta.size());
  out += meta;
  PutU16(out, payload.size());
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return {};
}

// An empty optional means more bytes are needed; call again with a longer buffer.
base::Result<std::optional<XudpFrame>> ParseXudpFrame(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::optional<XudpFrame>();
  const std::size_t meta_len = U16(in, 0);
  // Fewer than 4 bytes cannot hold the session id, status and option that are read below.
  if (meta_len < 4)
    return base::Error(ErrXudpEnded, "vless: XUDP meta of " + std::to_string(meta_len) + " bytes");
  if (in.size() < 2 + meta_len) return std::optional<XudpFrame>();
  const std::span<const std::uint8_t> meta = in.subspan(2, meta_len);
  const std::uint8_t status = meta[2];
  const std::uint8_t option = meta[3];
  // Only keep and keep-alive are accepted; any other status ends the XUDP session.
  if (status != kStatusKeep && status != kStatusKeepAlive) {
    return base::Error(ErrXudpEnded, "vless: XUDP status " + std::to_string(status));
  }
  XudpFrame frame;
  frame.keep_alive = status == kStatusKeepAlive;
  if (meta.size() > 5 && meta[4] == kNetworkUdp) {
    base::Result<std::optional<ParsedVlessAddress>> from = ParseVlessAddress(meta.subspan(5));
    if (!from) return from.error();
    if (!*from) return base::Error(ErrBadResponse, "vless: XUDP address cut short");
    frame.from = std::move((*from)->dest);
  }
  // For example, a 4-byte meta gives header_size 6, and 8 once the data option's length field is
  // added.
  frame.header_size = 2 + meta_len;
  if (option & kOptionData) {
    if (in.size() < frame.header_size + 2) return std::optional<XudpFrame>();
    frame.length = U16(in, frame.header_size);
    frame.header_size += 2;
  }
  return std::optional<XudpFrame>(std::move(frame));
}

}  // namespace engine::outbound
