#include "engine/inbound/tun/packet.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace engine::inbound::tun {
namespace {

std::uint16_t Get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

void Put16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// IPv6 extension headers that may sit between the fixed header and TCP/UDP and are skipped.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kDestinationOptions = 60;
// More extension headers than any sane packet carries; the chain is not followed further.
constexpr int kMaxExtensionHeaders = 8;

// The address bytes as a buffer (4 or 16 bytes).
struct AddressBytes {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

AddressBytes BytesOf(const ip::address& a) {
  AddressBytes out;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out.bytes.data(), b.data(), 4);
    out.size = 4;
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out.bytes.data(), b.data(), 16);
    out.size = 16;
  }
  return out;
}

// The sum of `data` as 16-bit words with every bit flipped: what removing it from a checksummed
// range takes (RFC 1624, eqn. 3).
std::uint32_t ChecksumSub(std::uint32_t sum, std::span<const std::uint8_t> data) {
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    sum += static_cast<std::uint16_t>(~((data[i] << 8) | data[i + 1]));
  }
  return sum;
}

// Adjusts the checksum at `at` for the bytes `old_bytes` becoming `new_bytes`.
void AdjustChecksum(std::span<std::uint8_t> p, std::size_t at,
                    std::span<const std::uint8_t> old_bytes,
                    std::span<const std::uint8_t> new_bytes) {
  std::uint32_t sum = static_cast<std::uint16_t>(~Get16(p, at));
  sum = ChecksumSub(sum, old_bytes);
  sum = ChecksumAdd(sum, new_bytes);
  Put16(p, at, static_cast<std::uint16_t>(~ChecksumFold(sum)));
}

// The same for a field holding a sum as it is (a partial checksum), not its complement.
void AdjustSum(std::span<std::uint8_t> p, std::size_t at, std::span<const std::uint8_t> old_bytes,
               std::span<const std::uint8_t> new_bytes) {
  std::uint32_t sum = Get16(p, at);
  sum = ChecksumSub(sum, old_bytes);
  sum = ChecksumAdd(sum, new_bytes);
  Put16(p, at, ChecksumFold(sum));
}

std::uint16_t GetHost16(std::span<const std::uint8_t> p, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, &p[at], 2);
  return v;
}

}  // namespace

std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2)
    sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  return sum;
}

std::uint16_t ChecksumFold(std::uint32_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::optional<VnetHeader> ParseVnetHeader(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kVnetHeaderSize) return std::nullopt;
  VnetHeader h;
  h.flags = buffer[0];
  h.gso_type = buffer[1];
  h.hdr_len = GetHost16(buffer, 2);
  h.gso_size = GetHost16(buffer, 4);
  h.csum_start = GetHost16(buffer, 6);
  h.csum_offset = GetHost16(buffer, 8);
  return h;
}

bool VnetHeaderFits(const VnetHeader& vnet, const PacketInfo& info) {
  if ((vnet.flags & ~(kVnetNeedsCsum | kVnetDataValid)) != 0) return false;
  if (vnet.partial()) {
    const std::size_t sum_at = info.protocol == kProtoTcp ? 16 : 6;
    if (vnet.csum_start != info.transport || vnet.csum_offset != sum_at) return false;
  }
  const std::uint8_t gso = vnet.gso_type & static_cast<std::uint8_t>(~kVnetGsoEcn);
  if (gso == kVnetGsoNone) return vnet.gso_type == kVnetGsoNone;
  const bool v4 = info.src.is_v4();
  if (gso != (v4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6) || info.protocol != kProtoTcp) return false;
  return vnet.partial() && vnet.gso_size != 0;
}

std::optional<PacketInfo> ParsePacket(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  PacketInfo info;
  std::size_t at = 0;
  std::uint8_t next = 0;
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return std::nullopt;
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    const std::size_t total = Get16(p, 2);
    if (ihl < 20 || total < ihl || total > p.size()) return std::nullopt;
    // More fragments, or a fragment offset: only whole packets are carried.
    if ((Get16(p, 6) & 0x3fff) != 0) return std::nullopt;
    info.length = total;
    next = p[9];
    ip::address_v4::bytes_type s, d;
    std::memcpy(s.data(), &p[12], 4);
    std::memcpy(d.data(), &p[16], 4);
    info.src = ip::address_v4(s);
    info.dst = ip::address_v4(d);
    at = ihl;
  } else if (version == 6) {
    if (p.size() < 40) return std::nullopt;
    const std::size_t total = 40 + static_cast<std::size_t>(Get16(p, 4));
    // A zero payload length announces a jumbogram, which a TUN never carries.
    if (total > p.size() || total == 40) return std::nullopt;
    info.length = total;
    next = p[6];
    ip::address_v6::bytes_type s, d;
    std::memcpy(s.data(), &p[8], 16);
    std::memcpy(d.data(), &p[24], 16);
    info.src = ip::address_v6(s);
    info.dst = ip::address_v6(d);
    at = 40;
    for (int n = 0; next == kHopByHop || next == kRouting || next == kDestinationOptions; ++n) {
      if (n == kMaxExtensionHeaders || at + 8 > total) return std::nullopt;
      next = p[at];
      at += (static_cast<std::size_t>(p[at + 1]) + 1) * 8;
    }
  } else {
    return std::nullopt;
  }

  info.protocol = next;
  info.transport = at;
  if (next == kProtoTcp) {
    if (at + 20 > info.length) return std::nullopt;
    const std::size_t offset = static_cast<std::size_t>(p[at + 12] >> 4) * 4;
    if (offset < 20 || at + offset > info.length) return std::nullopt;
    info.payload = at + offset;
    info.tcp_flags = p[at + 13];
  } else if (next == kProtoUdp) {
    if (at + 8 > info.length) return std::nullopt;
    const std::size_t length = Get16(p, at + 4);
    if (length < 8 || at + length > info.length) return std::nullopt;
    // The datagram ends where UDP says; anything after it in the IP packet is not payload.
    info.length = at + length;
    info.payload = at + 8;
  } else {
    return std::nullopt;
  }
  info.src_port = Get16(p, at);
  info.dst_port = Get16(p, at + 2);
  return info;
}

void Rewrite(std::span<std::uint8_t> p, const PacketInfo& info, const ip::address& src,
             std::uint16_t src_port, const ip::address& dst, std::uint16_t dst_port,
             bool partial_checksum) {
  const bool v4 = info.src.is_v4();
  const std::size_t src_at = v4 ? 12 : 8;
  const std::size_t dst_at = v4 ? 16 : 24;
  const std::size_t alen = v4 ? 4 : 16;
  const AddressBytes new_src = BytesOf(src);
  const AddressBytes new_dst = BytesOf(dst);

  // The old and new values of everything that changes, in one range each: both addresses, then
  // both ports. The addresses are covered by the IPv4 header checksum and by the TCP/UDP
  // pseudo-header; the ports only by the TCP/UDP checksum.
  std::array<std::uint8_t, 36> old_all{}, new_all{};
  std::memcpy(old_all.data(), &p[src_at], alen);
  std::memcpy(old_all.data() + alen, &p[dst_at], alen);
  std::memcpy(new_all.data(), new_src.bytes.data(), alen);
  std::memcpy(new_all.data() + alen, new_dst.bytes.data(), alen);
  const std::size_t ports = 2 * alen;
  std::memcpy(old_all.data() + ports, &p[info.transport], 4);
  new_all[ports] = static_cast<std::uint8_t>(src_port >> 8);
  new_all[ports + 1] = static_cast<std::uint8_t>(src_port);
  new_all[ports + 2] = static_cast<std::uint8_t>(dst_port >> 8);
  new_all[ports + 3] = static_cast<std::uint8_t>(dst_port);
  const std::span<const std::uint8_t> old_span(old_all.data(), ports + 4);
  const std::span<const std::uint8_t> new_span(new_all.data(), ports + 4);

  if (v4) AdjustChecksum(p, 10, old_span.first(ports), new_span.first(ports));
  const std::size_t sum_at = info.transport + (info.protocol == kProtoTcp ? 16 : 6);
  const bool unchecked = info.protocol == kProtoUdp && v4 && Get16(p, sum_at) == 0;
  if (partial_checksum) {
    // Only the addresses are in the pseudo-header; the ports are summed with the rest later.
    AdjustSum(p, sum_at, old_span.first(ports), new_span.first(ports));
  } else if (!unchecked) {
    AdjustChecksum(p, sum_at, old_span, new_span);
    // In UDP an all-zero checksum means "none"; a computed zero is sent as all ones.
    if (info.protocol == kProtoUdp && Get16(p, sum_at) == 0) Put16(p, sum_at, 0xffff);
  }
  std::memcpy(&p[src_at], new_src.bytes.data(), alen);
  std::memcpy(&p[dst_at], new_dst.bytes.data(), alen);
  std::memcpy(&p[info.transport], &new_all[ports], 4);
}

namespace {

void PutHost16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
  std::memcpy(&p[at], &v, 2);
}

std::uint32_t Get32(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint32_t>(Get16(p, at)) << 16 | Get16(p, at + 2);
}

// A read the coalescing looks at: its header, the packet after it, and what ParsePacket found.
struct Read {
  VnetHeader vnet;
  std::span<const std::uint8_t> packet;
  PacketInfo info;
  std::size_t tcp_header = 0;  // the TCP header's length, options included
  std::size_t payload_size = 0;
  // The largest segment the read stands for: its segment size, or its payload when it is one.
  std::size_t segment = 0;
};

std::optional<Read> ReadOf(std::span<const std::uint8_t> read) {
  const std::optional<VnetHeader> vnet = ParseVnetHeader(read);
  if (!vnet) return std::nullopt;
  Read r;
  r.vnet = *vnet;
  r.packet = read.subspan(kVnetHeaderSize);
  const std::optional<PacketInfo> info = ParsePacket(r.packet);
  if (!info) return std::nullopt;
  r.info = *info;
  r.tcp_header = info->payload - info->transport;
  r.payload_size = info->length - info->payload;
  r.segment = vnet->gso_type != kVnetGsoNone ? vnet->gso_size : r.payload_size;
  return r;
}

bool Coalescable(const Read& r) {
  if (r.info.protocol != kProtoTcp || !r.vnet.partial() || r.payload_size == 0) return false;
  if ((r.vnet.gso_type & kVnetGsoEcn) != 0) return false;
  if ((r.info.tcp_flags & ~kTcpPsh) != kTcpAck) return false;  // also no ECE, CWR, URG
  const bool v4 = r.info.src.is_v4();
  if (r.info.transport != (v4 ? 20u : 40u)) return false;
  // Congestion experienced: such a packet has to reach TCP as it is.
  const std::uint8_t ecn = v4 ? (r.packet[1] & 3) : ((r.packet[1] >> 4) & 3);
  return ecn != 3;
}

}  // namespace

bool CanCoalesce(std::span<const std::uint8_t> packet) {
  const std::optional<Read> r = ReadOf(packet);
  return r && Coalescable(*r);
}

bool SameConnection(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::optional<Read> x = ReadOf(a);
  const std::optional<Read> y = ReadOf(b);
  return x && y && x->info.protocol == y->info.protocol && x->info.src == y->info.src &&
         x->info.dst == y->info.dst && x->info.src_port == y->info.src_port &&
         x->info.dst_port == y->info.dst_port;
}

bool Coalesce(std::span<std::uint8_t> held, std::size_t& held_size,
              std::span<const std::uint8_t> next) {
  const std::optional<Read> a = ReadOf(held.first(held_size));
  const std::optional<Read> b = ReadOf(next);
  if (!a || !b || !Coalescable(*a) || !Coalescable(*b)) return false;
  if (a->info.src.is_v4() != b->info.src.is_v4() || a->tcp_header != b->tcp_header) return false;
  const bool v4 = a->info.src.is_v4();
  const std::size_t ip = a->info.transport;
  const std::span<const std::uint8_t> pa = a->packet;
  const std::span<const std::uint8_t> pb = b->packet;
  auto same = [&](std::size_t at, std::size_t n) { return std::memcmp(&pa[at], &pb[at], n) == 0; };
  // IPv4: version, header length, TOS; flags and fragment offset; TTL, protocol; addresses (the
  // identification and the lengths may differ). IPv6: version, class, flow label; next header,
  // hop limit; addresses.
  const bool ip_same = v4 ? same(0, 2) && same(6, 4) && same(12, 8) : same(0, 4) && same(6, 34);
  if (!ip_same) return false;
  // TCP: ports; acknowledgment; data offset; flags but PSH; urgent pointer and options.
  const std::size_t t = ip;
  if (!same(t, 4) || !same(t + 8, 5) || ((pa[t + 13] ^ pb[t + 13]) & ~kTcpPsh) != 0 ||
      !same(t + 18, a->tcp_header - 18)) {
    return false;
  }
  if (Get32(pb, t + 4) != static_cast<std::uint32_t>(Get32(pa, t + 4) + a->payload_size)) {
    return false;
  }
  const std::size_t length = a->info.length + b->payload_size;
  const std::size_t ip_length = v4 ? length : length - 40;
  if (ip_length > 0xffff || kVnetHeaderSize + length > held.size()) return false;

  const std::span<std::uint8_t> packet = held.subspan(kVnetHeaderSize);
  std::memcpy(&packet[a->info.length], &pb[b->info.payload], b->payload_size);
  if (v4) {
    Put16(packet, 2, static_cast<std::uint16_t>(length));
    Put16(packet, 10, 0);
    Put16(packet, 10, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, packet.first(20)))));
  } else {
    Put16(packet, 4, static_cast<std::uint16_t>(ip_length));
  }
  packet[t + 13] = static_cast<std::uint8_t>(packet[t + 13] | (pb[t + 13] & kTcpPsh));
  std::memcpy(&packet[t + 14], &pb[t + 14], 2);  // the newer window
  // The partial checksum: the pseudo-header of the longer segment.
  std::uint32_t pseudo = ChecksumAdd(0, packet.subspan(v4 ? 12 : 8, v4 ? 8 : 32));
  pseudo += kProtoTcp;
  pseudo += static_cast<std::uint32_t>(length - t);
  Put16(packet, t + 16, ChecksumFold(pseudo));
  held[1] = v4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6;
  PutHost16(held, 2, static_cast<std::uint16_t>(t + a->tcp_header));
  PutHost16(held, 4, static_cast<std::uint16_t>(std::max(a->segment, b->segment)));
  held_size = kVnetHeaderSize + length;
  return true;
}

std::size_t BuildUdpPacket(std::span<std::uint8_t> out, const ip::address& src,
                           std::uint16_t src_port, const ip::address& dst, std::uint16_t dst_port,
                           std::span<const std::uint8_t> payload) {
  const bool v4 = src.is_v4();
  const std::size_t header = v4 ? 20 : 40;
  const std::size_t udp_len = 8 + payload.size();
  const std::size_t total = header + udp_len;
  if (total > out.size() || udp_len > 0xffff || (v4 && total > 0xffff)) return 0;
  std::memset(out.data(), 0, header + 8);
  const AddressBytes s = BytesOf(src);
  const AddressBytes d = BytesOf(dst);
  if (v4) {
    out[0] = 0x45;
    Put16(out, 2, static_cast<std::uint16_t>(total));
    out[6] = 0x40;  // don't fragment
    out[8] = 64;    // TTL
    out[9] = kProtoUdp;
    std::memcpy(&out[12], s.bytes.data(), 4);
    std::memcpy(&out[16], d.bytes.data(), 4);
    Put16(out, 10, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, out.first(20)))));
  } else {
    out[0] = 0x60;
    Put16(out, 4, static_cast<std::uint16_t>(udp_len));
    out[6] = kProtoUdp;
    out[7] = 64;  // hop limit
    std::memcpy(&out[8], s.bytes.data(), 16);
    std::memcpy(&out[24], d.bytes.data(), 16);
  }
  Put16(out, header, src_port);
  Put16(out, header + 2, dst_port);
  Put16(out, header + 4, static_cast<std::uint16_t>(udp_len));
  if (!payload.empty()) std::memcpy(out.data() + header + 8, payload.data(), payload.size());
  // The pseudo-header: both addresses, the protocol and the UDP length.
  std::uint32_t sum = ChecksumAdd(0, s.span());
  sum = ChecksumAdd(sum, d.span());
  sum += kProtoUdp;
  sum += static_cast<std::uint32_t>(udp_len);
  sum = ChecksumAdd(sum, out.subspan(header, udp_len));
  std::uint16_t check = static_cast<std::uint16_t>(~ChecksumFold(sum));
  if (check == 0) check = 0xffff;
  Put16(out, header + 6, check);
  return total;
}

}  // namespace engine::inbound::tun
