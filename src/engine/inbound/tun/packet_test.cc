/*
 * Checks the tun packet helpers: parsing IPv4 and IPv6 TCP/UDP packets, rewriting their addresses
 * and ports with full or partial checksums, matching virtio-net headers to their packets,
 * coalescing TCP data segments into super-packets, and building UDP replies. MakePacket and
 * OffloadedSegment build valid inputs. SegmentSum recomputes the transport checksum from scratch,
 * so every result is checked apart from Rewrite's own checksum update. The table-driven tests run
 * each case under SCOPED_TRACE, so a failure names its case.
 */
#include "engine/inbound/tun/packet.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::inbound::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// make_address throws on malformed text, so a mistyped address in a case fails the test outright.
ip::address A(const char* text) { return ip::make_address(text); }

// Stores in network byte order: 443 (0x01bb) becomes p[at] = 0x01, p[at + 1] = 0xbb.
void Put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint16_t Get16(const Bytes& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// The one's-complement sum of a TCP/UDP segment and its pseudo-header, computed from scratch:
// 0xffff for a segment whose checksum is right.
std::uint16_t SegmentSum(const Bytes& p, const PacketInfo& info) {
  const bool v4 = info.src.is_v4();
  const std::size_t alen = v4 ? 4 : 16;
  // Source and destination lie next to each other in both headers: 8 bytes from offset 12 in IPv4,
  // 32 bytes from offset 8 in IPv6.
  std::uint32_t sum = ChecksumAdd(0, std::span(p).subspan(v4 ? 12 : 8, 2 * alen));
  sum += info.protocol;
  sum += static_cast<std::uint32_t>(info.length - info.transport);
  // The checksum field is summed too, so a correct one adds the complement of the rest and the
  // fold gives 0xffff.
  sum = ChecksumAdd(sum, std::span(p).subspan(info.transport, info.length - info.transport));
  return ChecksumFold(sum);
}

// A valid packet: IPv4 or IPv6 header (plus `ipv6_ext` extension bytes, chained), then a TCP or
// UDP header with correct checksums, then `payload`.
Bytes MakePacket(const std::string& src, const std::string& dst, std::uint8_t proto,
                 const std::string& payload, const Bytes& ipv6_ext = {}) {
  const ip::address s = A(src.c_str());
  const ip::address d = A(dst.c_str());
  // Extension bytes apply only to IPv6; an IPv4 header is always 20 bytes, without options.
  const std::size_t ip_len = s.is_v4() ? 20 : 40 + ipv6_ext.size();
  const std::size_t th = proto == kProtoTcp ? 20 : 8;
  // Zero-filled, so every field not set below (IPv4 identification, flags and fragment offset,
  // sequence numbers, checksums) is zero.
  Bytes p(ip_len + th + payload.size(), 0);
  if (s.is_v4()) {
    // Version 4 and a header length of 5 words (20 bytes).
    p[0] = 0x45;
    // IPv4 total length counts the header: 20 + 20 + 3 = 43 for a TCP packet with a 3-byte
    // payload.
    Put16(p, 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = proto;
    const auto sb = s.to_v4().to_bytes(), db = d.to_v4().to_bytes();
    std::copy(sb.begin(), sb.end(), p.begin() + 12);
    std::copy(db.begin(), db.end(), p.begin() + 16);
    // The header checksum is summed while its field is still zero, then stored complemented, so
    // summing the whole header later gives 0xffff.
    Put16(p, 10, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, std::span(p).first(20)))));
  } else {
    // Version 6, with traffic class and flow label left zero.
    p[0] = 0x60;
    // IPv6 payload length leaves out the 40-byte fixed header but counts the extension bytes.
    Put16(p, 4, static_cast<std::uint16_t>(p.size() - 40));
    p[6] = ipv6_ext.empty() ? proto : 0;  // hop-by-hop first when there are extensions
    p[7] = 64;
    const auto sb = s.to_v6().to_bytes(), db = d.to_v6().to_bytes();
    std::copy(sb.begin(), sb.end(), p.begin() + 8);
    std::copy(db.begin(), db.end(), p.begin() + 24);
    std::copy(ipv6_ext.begin(), ipv6_ext.end(), p.begin() + 40);
  }
  // Fixed ports, which RewriteKeepsChecksumsRight reads back after parsing.
  Put16(p, ip_len, 43210);
  Put16(p, ip_len + 2, 443);
  if (proto == kProtoTcp) {
    // Data offset of 5 words: a 20-byte TCP header with no options.
    p[ip_len + 12] = 0x50;
    p[ip_len + 13] = kTcpSyn;
  } else {
    // UDP length counts its own 8-byte header: 8 + 5 = 13 for a 5-byte payload.
    Put16(p, ip_len + 4, static_cast<std::uint16_t>(th + payload.size()));
  }
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(ip_len + th));
  // Only the fields SegmentSum reads are filled.
  PacketInfo info;
  info.src = s;
  info.protocol = proto;
  info.transport = ip_len;
  info.length = p.size();
  // The checksum sits 16 bytes into a TCP header and 6 into a UDP header.
  const std::size_t sum_at = ip_len + (proto == kProtoTcp ? 16 : 6);
  // Summed while the field is still zero, so storing the complement makes the segment sum to
  // 0xffff.
  Put16(p, sum_at, static_cast<std::uint16_t>(~SegmentSum(p, info)));
  return p;
}

// Each case builds a valid packet, rewrites both endpoints, then parses again and checks the new
// addresses and ports, the transport checksum recomputed from scratch, the IPv4 header checksum
// and the untouched payload.
TEST(PacketTest, RewriteKeepsChecksumsRight) {
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    std::uint8_t proto;
    std::string payload;
    const char* new_src;
    const char* new_dst;
  };
  // The one-byte payload gives a segment of odd length, whose last byte is summed on its own.
  const Case cases[] = {
      {"tcp v4", "172.18.0.1", "10.232.0.2", kProtoTcp, "GET / HTTP/1.1\r\n", "172.18.0.2",
       "172.18.0.1"},
      {"tcp v4 odd payload", "10.0.0.1", "192.0.2.7", kProtoTcp, "x", "172.18.0.2", "172.18.0.1"},
      {"udp v4", "172.18.0.1", "8.8.8.8", kProtoUdp, "query", "8.8.8.8", "172.18.0.1"},
      {"tcp v6", "fdfe:dcba:9876::1", "2001:db8::5", kProtoTcp, "hello", "fdfe:dcba:9876::2",
       "fdfe:dcba:9876::1"},
      {"udp v6", "fdfe:dcba:9876::1", "2001:db8::53", kProtoUdp, "dns?", "2001:db8::53",
       "fdfe:dcba:9876::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = MakePacket(c.src, c.dst, c.proto, c.payload);
    const std::optional<PacketInfo> info = ParsePacket(p);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->src_port, 43210);
    EXPECT_EQ(info->dst_port, 443);
    // Confirms the input is valid before the rewrite, so a later mismatch comes from Rewrite.
    ASSERT_EQ(SegmentSum(p, *info), 0xffff);
    // Arguments, in the order used here: new source, source port, new destination, destination
    // port.
    Rewrite(p, *info, A(c.new_src), 1024, A(c.new_dst), 51000);
    const std::optional<PacketInfo> after = ParsePacket(p);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->src, A(c.new_src));
    EXPECT_EQ(after->dst, A(c.new_dst));
    EXPECT_EQ(after->src_port, 1024);
    EXPECT_EQ(after->dst_port, 51000);
    EXPECT_EQ(SegmentSum(p, *after), 0xffff);
    // IPv6 has no header checksum to check.
    if (after->src.is_v4()) {
      EXPECT_EQ(ChecksumFold(ChecksumAdd(0, std::span(p).first(20))), 0xffff);
    }
    EXPECT_EQ(std::string(p.begin() + static_cast<long>(after->payload), p.end()), c.payload);
  }
}

// A packet the kernel hands over with offloads carries only the pseudo-header's sum in its
// checksum field; after the rewrite, completing it the way the device does (summing from the
// TCP/UDP header to the end) must give the checksum of the rewritten packet.
TEST(PacketTest, RewriteKeepsPartialChecksumsPartial) {
  struct Case {
    const char* src;
    const char* dst;
    std::uint8_t proto;
  };
  for (const Case& c :
       {Case{"172.18.0.1", "10.232.0.2", kProtoTcp}, Case{"172.18.0.1", "10.232.0.2", kProtoUdp},
        Case{"fdfe:dcba:9876::1", "2001:db8::5", kProtoTcp}}) {
    SCOPED_TRACE(std::string(c.src) + " " + std::to_string(c.proto));
    Bytes p = MakePacket(c.src, c.dst, c.proto, "partial payload!");
    std::optional<PacketInfo> info = ParsePacket(p);
    ASSERT_TRUE(info);
    // Where the transport checksum sits, counted from the start of the IP header.
    const std::size_t sum_at = info->transport + (c.proto == kProtoTcp ? 16 : 6);
    // The folded, uncomplemented pseudo-header sum, which is what the kernel leaves in the field
    // of a packet whose checksum the device is to finish.
    auto make_partial = [&](const PacketInfo& i) {
      const bool v4 = i.src.is_v4();
      std::uint32_t pseudo = ChecksumAdd(0, std::span(p).subspan(v4 ? 12 : 8, v4 ? 8 : 32));
      pseudo += i.protocol;
      pseudo += static_cast<std::uint32_t>(i.length - i.transport);
      return ChecksumFold(pseudo);
    };
    Put16(p, sum_at, make_partial(*info));
    // Only the IPv6 case's source starts with 'f', so the new source stays in the same family.
    Rewrite(p, *info, A(c.src[0] == 'f' ? "fdfe:dcba:9876::2" : "172.18.0.2"), 1024, A(c.src),
            51000, /*partial_checksum=*/true);
    // Parsed again because the addresses and ports changed, and make_partial reads them from the
    // new info.
    info = ParsePacket(p);
    ASSERT_TRUE(info);
    EXPECT_EQ(Get16(p, sum_at), make_partial(*info)) << "the new pseudo-header's sum";
    // Finishes the checksum as the device does: the segment from the transport header on, whose
    // field already holds the pseudo-header's sum, folded and complemented.
    Put16(p, sum_at,
          static_cast<std::uint16_t>(
              ~ChecksumFold(ChecksumAdd(Get16(p, sum_at), std::span(p).subspan(info->transport)) -
                            Get16(p, sum_at))));
    EXPECT_EQ(SegmentSum(p, *info), 0xffff);
  }
}

TEST(PacketTest, VnetHeaderMustDescribeItsPacket) {
  const std::optional<PacketInfo> tcp4 =
      ParsePacket(MakePacket("172.18.0.1", "10.0.0.9", kProtoTcp, "abc"));
  const std::optional<PacketInfo> udp4 =
      ParsePacket(MakePacket("172.18.0.1", "10.0.0.9", kProtoUdp, "abc"));
  const std::optional<PacketInfo> tcp6 =
      ParsePacket(MakePacket("fdfe::1", "2001:db8::9", kProtoTcp, "abc"));
  ASSERT_TRUE(tcp4 && udp4 && tcp6);
  // flags, gso_type, gso_size, csum_start, csum_offset
  auto h = [](std::uint8_t flags, std::uint8_t gso, std::uint16_t gso_size, std::uint16_t start,
              std::uint16_t offset) {
    // The four 16-bit fields after flags and gso_type; the first one, hdr_len, stays 0. memcpy
    // stores them in host byte order.
    const std::uint16_t fields[] = {0, gso_size, start, offset};
    Bytes raw(kVnetHeaderSize);
    raw[0] = flags;
    raw[1] = gso;
    std::memcpy(raw.data() + 2, fields, sizeof(fields));
    // Dereferenced without a check, because a buffer of full header size is expected to parse.
    return *ParseVnetHeader(raw);
  };
  struct Case {
    const char* name;
    VnetHeader vnet;
    const PacketInfo& info;
    bool fits;
  };
  // In the cases that fit, csum_start is the transport offset (20 for IPv4, 40 for IPv6) and
  // csum_offset the checksum field (16 for TCP, 6 for UDP). A super-packet also needs the
  // partial-checksum flag, a nonzero segment size, TCP and the packet's own family, and ECN is
  // accepted only together with a TCP type.
  const Case cases[] = {
      {"plain", h(0, 0, 0, 0, 0), *tcp4, true},
      {"partial tcp", h(1, 0, 0, 20, 16), *tcp4, true},
      {"checked already (forwarded)", h(kVnetDataValid, 0, 0, 0, 0), *tcp4, true},
      {"partial udp", h(1, 0, 0, 20, 6), *udp4, true},
      {"partial tcp v6", h(1, 0, 0, 40, 16), *tcp6, true},
      {"super-packet v4", h(1, kVnetGsoTcpV4, 1448, 20, 16), *tcp4, true},
      {"super-packet v4 with ecn", h(1, kVnetGsoTcpV4 | kVnetGsoEcn, 1448, 20, 16), *tcp4, true},
      {"super-packet v6", h(1, kVnetGsoTcpV6, 1428, 40, 16), *tcp6, true},
      {"checksum elsewhere", h(1, 0, 0, 20, 18), *tcp4, false},
      {"checksum start elsewhere", h(1, 0, 0, 0, 16), *tcp4, false},
      {"checksum past the packet", h(1, 0, 0, 60000, 16), *tcp4, false},
      {"unknown flag", h(4, 0, 0, 0, 0), *tcp4, false},
      {"super-packet of the other family", h(1, kVnetGsoTcpV6, 1448, 20, 16), *tcp4, false},
      {"udp super-packet", h(1, 3, 1200, 20, 6), *udp4, false},
      {"tcp super-packet claimed for udp", h(1, kVnetGsoTcpV4, 1200, 20, 6), *udp4, false},
      {"super-packet without partial checksum", h(0, kVnetGsoTcpV4, 1448, 0, 0), *tcp4, false},
      {"super-packet without segment size", h(1, kVnetGsoTcpV4, 0, 20, 16), *tcp4, false},
      {"ecn without super-packet", h(1, kVnetGsoEcn, 0, 20, 16), *tcp4, false},
      {"unknown type", h(1, 9, 1448, 20, 16), *tcp4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VnetHeaderFits(c.vnet, c.info), c.fits);
  }
  // A buffer one byte short of the header is refused rather than read past its end.
  EXPECT_FALSE(ParseVnetHeader(Bytes(kVnetHeaderSize - 1))) << "short";
}

// A TCP data segment as the kernel hands it over with offloads: a virtio-net header asking for
// the checksum, which holds the pseudo-header's sum, then the packet.
Bytes OffloadedSegment(const char* src, const char* dst, std::uint32_t seq,
                       const std::string& payload, std::uint8_t flags = kTcpAck | kTcpPsh) {
  Bytes p = MakePacket(src, dst, kProtoTcp, payload);
  // The TCP header's offset: these segments carry no IPv6 extensions.
  const std::size_t t = A(src).is_v4() ? 20 : 40;
  // The 32-bit sequence number, written high half first into bytes 4 to 7 of the TCP header.
  Put16(p, t + 4, static_cast<std::uint16_t>(seq >> 16));
  Put16(p, t + 6, static_cast<std::uint16_t>(seq));
  Put16(p, t + 8, 0x1234);  // acknowledgment
  // Replaces MakePacket's SYN.
  p[t + 13] = flags;
  Put16(p, t + 14, 512);  // window
  // The field holds the folded pseudo-header sum, uncomplemented, as the kernel leaves it when the
  // device is to finish the checksum.
  std::uint32_t pseudo = ChecksumAdd(0, std::span(p).subspan(t == 20 ? 12 : 8, t == 20 ? 8 : 32));
  pseudo += kProtoTcp;
  pseudo += static_cast<std::uint32_t>(p.size() - t);
  Put16(p, t + 16, ChecksumFold(pseudo));
  // hdr_len 0, gso_size 0, csum_start at the TCP header, csum_offset 16 to its checksum field.
  const std::uint16_t fields[] = {0, 0, static_cast<std::uint16_t>(t), 16};
  Bytes read(kVnetHeaderSize + p.size());
  read[0] = kVnetNeedsCsum;
  std::memcpy(read.data() + 2, fields, sizeof(fields));
  std::memcpy(read.data() + kVnetHeaderSize, p.data(), p.size());
  return read;
}

// held0 carries sequence numbers 5000 to 5999, so only a segment starting at 6000 continues it;
// each other case changes one thing that has to match.
TEST(PacketTest, CoalescesOnlyTheContinuationOfOneConnection) {
  const char* kSrc = "172.18.0.1";
  const char* kDst = "172.18.0.2";
  const std::string first(1000, 'a');
  const Bytes held0 = OffloadedSegment(kSrc, kDst, 5000, first, kTcpAck);
  auto with = [](Bytes p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  // The TCP header inside a read buffer: t + 1 is the low byte of the source port and t + 11 the
  // low byte of the acknowledgment number.
  const std::size_t t = kVnetHeaderSize + 20;
  const Bytes next = OffloadedSegment(kSrc, kDst, 6000, "bcd");
  struct Case {
    const char* name;
    Bytes next;
    bool joins;
  };
  // In the last case 20 + 20 + 1000 + 64600 = 65640 bytes would pass the 65535-byte largest IP
  // packet. Setting byte 1 of the IPv4 header to 3 marks congestion experienced, and byte 8 is the
  // TTL.
  const Case cases[] = {
      {"the continuation", next, true},
      {"a gap", OffloadedSegment(kSrc, kDst, 6001, "bcd"), false},
      {"a retransmission", OffloadedSegment(kSrc, kDst, 5000, "bcd"), false},
      {"another connection", OffloadedSegment("172.18.0.1", "172.18.0.3", 6000, "bcd"), false},
      {"another port", with(next, t + 1, 0x99), false},
      {"another acknowledgment", with(next, t + 11, 0x99), false},
      {"a fin", OffloadedSegment(kSrc, kDst, 6000, "bcd", kTcpAck | kTcpFin), false},
      {"an ecn echo", OffloadedSegment(kSrc, kDst, 6000, "bcd", kTcpAck | 0x40), false},
      {"no data", OffloadedSegment(kSrc, kDst, 6000, ""), false},
      {"congestion experienced", with(next, kVnetHeaderSize + 1, 3), false},
      {"another ttl", with(next, kVnetHeaderSize + 8, 1), false},
      {"a complete checksum", with(next, 0, 0), false},
      {"beyond the largest packet", OffloadedSegment(kSrc, kDst, 6000, std::string(64600, 'x')),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes held = held0;
    // Room for the largest IP packet after its virtio-net header, as the packet loop's buffers
    // have; size keeps the length actually in use.
    held.resize(kVnetHeaderSize + 65536);
    std::size_t size = held0.size();
    ASSERT_TRUE(CanCoalesce(std::span(held).first(size)));
    EXPECT_EQ(Coalesce(held, size, c.next), c.joins);
    if (!c.joins) {
      // A refusal leaves both the length and the bytes of the held segment as they were.
      EXPECT_EQ(size, held0.size());
      EXPECT_TRUE(std::equal(held0.begin(), held0.end(), held.begin())) << "left as it was";
      continue;
    }
    held.resize(size);
    EXPECT_TRUE(SameConnection(held, next));
    const std::span<const std::uint8_t> packet = std::span(held).subspan(kVnetHeaderSize);
    const std::optional<PacketInfo> info = ParsePacket(packet);
    ASSERT_TRUE(info);
    // The payload starts after 20 bytes of IPv4 header and 20 of TCP header.
    EXPECT_EQ(std::string(packet.begin() + 40, packet.end()), first + "bcd");
    EXPECT_EQ(info->tcp_flags, kTcpAck | kTcpPsh) << "the newer segment's push";
    EXPECT_EQ(ChecksumFold(ChecksumAdd(0, packet.first(20))), 0xffff) << "ip header checksum";
    const VnetHeader vnet = *ParseVnetHeader(held);
    EXPECT_TRUE(VnetHeaderFits(vnet, *info));
    EXPECT_EQ(vnet.gso_type, kVnetGsoTcpV4);
    // The first segment's 1000 bytes, the largest of the two parts.
    EXPECT_EQ(vnet.gso_size, 1000) << "the largest part";
    EXPECT_EQ(vnet.hdr_len, 40);
    // Completed as the device does, the checksum is that of the whole segment.
    Bytes whole(packet.begin(), packet.end());
    // The TCP checksum field: 20 + 16.
    const std::uint16_t partial = Get16(whole, 36);
    Put16(whole, 36,
          static_cast<std::uint16_t>(
              ~ChecksumFold(ChecksumAdd(partial, std::span(whole).subspan(20)) - partial)));
    EXPECT_EQ(SegmentSum(whole, *info), 0xffff);
  }
  // Packets that never start a super-packet.
  EXPECT_FALSE(CanCoalesce(OffloadedSegment(kSrc, kDst, 1, "x", kTcpSyn)));
  EXPECT_FALSE(CanCoalesce(with(next, 0, 0)));
  EXPECT_TRUE(CanCoalesce(OffloadedSegment("fdfe::1", "fdfe::2", 1, "x")));
}

// Offset 26 is the UDP checksum (20 + 6). Zero there means an IPv4 UDP packet carries no checksum,
// and the rewrite has to keep it zero rather than update it.
TEST(PacketTest, UdpWithoutChecksumStaysWithout) {
  Bytes p = MakePacket("172.18.0.1", "10.0.0.9", kProtoUdp, "data");
  Put16(p, 26, 0);
  const std::optional<PacketInfo> info = ParsePacket(p);
  ASSERT_TRUE(info);
  Rewrite(p, *info, A("10.0.0.9"), 53, A("172.18.0.1"), 4000);
  EXPECT_EQ(Get16(p, 26), 0);
}

TEST(PacketTest, BuiltUdpPacketsParseWithRightChecksums) {
  for (const char* pair : {"v4", "v6"}) {
    SCOPED_TRACE(pair);
    const bool v4 = std::string(pair) == "v4";
    const ip::address src = A(v4 ? "10.232.0.2" : "2001:db8::2");
    const ip::address dst = A(v4 ? "172.18.0.1" : "fdfe:dcba:9876::1");
    const std::string payload = "echo: 12345";
    Bytes out(200);
    // Builds into `out` and returns the bytes used, or 0 when they do not fit.
    const std::size_t n = BuildUdpPacket(
        out, src, 7, dst, 40000,
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    ASSERT_NE(n, 0u);
    out.resize(n);
    const std::optional<PacketInfo> info = ParsePacket(out);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->src, src);
    EXPECT_EQ(info->dst_port, 40000);
    EXPECT_EQ(SegmentSum(out, *info), 0xffff);
    EXPECT_EQ(std::string(out.begin() + static_cast<long>(info->payload), out.end()), payload);
    Bytes small(20);
    // Twenty bytes cannot hold even the 28 bytes of IPv4 and UDP headers, so nothing is built.
    EXPECT_EQ(BuildUdpPacket(small, src, 7, dst, 40000, {}), 0u);
    // Exactly the headers: 20 + 8 for IPv4, 40 + 8 for IPv6.
    Bytes exact(v4 ? 28 : 48);
    EXPECT_EQ(BuildUdpPacket(exact, src, 7, dst, 40000, {}), exact.size()) << "empty payload";
  }
}

TEST(PacketTest, RefusesWhatThePathCannotCarry) {
  const Bytes tcp4 = MakePacket("172.18.0.1", "10.0.0.9", kProtoTcp, "abc");
  const Bytes udp4 = MakePacket("172.18.0.1", "10.0.0.9", kProtoUdp, "abc");
  const Bytes tcp6 = MakePacket("fdfe::1", "2001:db8::9", kProtoTcp, "abc");
  auto with = [](Bytes p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  struct Case {
    const char* name;
    Bytes packet;
  };
  // The IPv4 header length 0x44 means 16 bytes and 0x4f means 60, past the 43-byte packet. Byte 6
  // value 0x20 sets more-fragments. Byte 32 holds the TCP data offset. Byte 25 is the low byte of
  // the UDP length. IPv6 byte 6 is the next header: 44 for a fragment header, 58 for ICMPv6. The
  // chain cases give a hop-by-hop header whose length 255 means 2048 bytes, and nine empty
  // hop-by-hop headers that each name another.
  const Case cases[] = {
      {"empty", {}},
      {"version 5", with(tcp4, 0, 0x55)},
      {"header length below 20", with(tcp4, 0, 0x44)},
      {"header length beyond the packet", with(tcp4, 0, 0x4f)},
      {"total length beyond the buffer", with(tcp4, 2, 0xff)},
      {"more fragments", with(tcp4, 6, 0x20)},
      {"fragment offset", with(tcp4, 7, 0x08)},
      {"icmp", with(tcp4, 9, 1)},
      {"tcp data offset below 5", with(tcp4, 32, 0x40)},
      {"tcp data offset beyond the packet", with(tcp4, 32, 0xf0)},
      {"truncated tcp header", Bytes(tcp4.begin(), tcp4.begin() + 30)},
      {"udp length below 8", with(udp4, 25, 4)},
      {"udp length beyond the packet", with(udp4, 25, 200)},
      {"ipv6 truncated", Bytes(tcp6.begin(), tcp6.begin() + 39)},
      {"ipv6 zero payload length", with(with(tcp6, 4, 0), 5, 0)},
      {"ipv6 fragment header", with(tcp6, 6, 44)},
      {"ipv6 icmp", with(tcp6, 6, 58)},
      {"ipv6 extension chain off the end",
       MakePacket("fdfe::1", "2001:db8::9", kProtoTcp, "", {0, 255, 0, 0, 0, 0, 0, 0})},
      {"ipv6 extension chain without end",
       MakePacket("fdfe::1", "2001:db8::9", kProtoTcp, "",
                  Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParsePacket(c.packet));
  }
  // Hop-by-hop options before TCP are followed.
  const Bytes hop =
      MakePacket("fdfe::1", "2001:db8::9", kProtoTcp, "x", {kProtoTcp, 0, 1, 4, 0, 0, 0, 0});
  const std::optional<PacketInfo> info = ParsePacket(hop);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->transport, 48u);
  EXPECT_EQ(info->dst_port, 443);
}

}  // namespace
}  // namespace engine::inbound::tun
