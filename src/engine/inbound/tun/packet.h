#pragma once
// IP packets as the TUN device hands them over: reading the few header fields the packet path
// needs, rewriting addresses and ports with checksums fixed incrementally, and building UDP
// packets. Every packet comes from outside the engine and may be malformed on purpose: parsing
// refuses anything it cannot carry safely, and a refused packet is dropped and costs nothing more.
// With offloads on, the device puts a virtio-net header before each packet (VnetHeader): the
// kernel then hands over and takes back TCP super-packets of up to 64 KiB, and packets whose
// TCP/UDP checksum is only partial (the device completes it later).
// Pure functions on byte buffers; thread-compatible.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

namespace engine::inbound::tun {

namespace ip = boost::asio::ip;

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

// TCP flag bits.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;

// A TCP segment or UDP datagram inside an IPv4 or IPv6 packet.
struct PacketInfo {
  std::uint8_t protocol = 0;  // kProtoTcp or kProtoUdp
  std::size_t length = 0;     // the packet's own length (the buffer may carry padding)
  std::size_t transport = 0;  // offset of the TCP or UDP header
  std::size_t payload = 0;    // offset of the TCP or UDP payload
  ip::address src;
  ip::address dst;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint8_t tcp_flags = 0;  // TCP only
};

// The virtio-net header before each packet when the device was opened with IFF_VNET_HDR, in the
// host's byte order (the legacy header a TUN uses without TUNSETVNETLE/BE).
inline constexpr std::size_t kVnetHeaderSize = 10;
inline constexpr std::uint8_t kVnetNeedsCsum = 1;  // flags: the TCP/UDP checksum is partial
inline constexpr std::uint8_t kVnetDataValid = 2;  // flags: checked already (forwarded packets)
inline constexpr std::uint8_t kVnetGsoNone = 0;    // gso_type, without the ECN bit
inline constexpr std::uint8_t kVnetGsoTcpV4 = 1;
inline constexpr std::uint8_t kVnetGsoTcpV6 = 4;
inline constexpr std::uint8_t kVnetGsoEcn = 0x80;

struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
  // The TCP/UDP checksum field holds only the pseudo-header's sum, not complemented; the device
  // sums the rest (ports included) on its way.
  bool partial() const { return (flags & kVnetNeedsCsum) != 0; }
};

// Reads the header at the start of `buffer`. Nothing when the buffer is shorter than a header.
std::optional<VnetHeader> ParseVnetHeader(std::span<const std::uint8_t> buffer);

// Reads a TCP or UDP packet. Nothing for everything else the device may carry and the path drops:
// another protocol (ICMP included), a fragment, a truncated or inconsistent header (lengths
// beyond the buffer, a TCP data offset below 5, a UDP length below 8), IPv6 extension headers
// other than hop-by-hop, routing and destination options (whose chain is followed, bounded).
std::optional<PacketInfo> ParsePacket(std::span<const std::uint8_t> packet);

// Whether `vnet` fits the packet `info` describes, so that the packet can be rewritten and handed
// back with the header unchanged: a partial checksum must start at the TCP/UDP header and sit at
// its checksum field; a super-packet must be TCP of the header's family, with a partial checksum
// and a segment size; flags and types the device was not asked for are refused.
bool VnetHeaderFits(const VnetHeader& vnet, const PacketInfo& info);

// Replaces the source and destination of the packet `info` describes, in place, and corrects the
// IPv4 header checksum and the TCP/UDP checksum by the change alone (a packet that arrived with
// a wrong checksum keeps a wrong one, so the kernel still drops it). A UDP-over-IPv4 packet
// without a checksum (0) stays without one. With `partial_checksum` (its virtio-net header says
// so) the TCP/UDP checksum field holds the pseudo-header's sum, and only the change of addresses
// is applied to it.
// REQUIRES: info came from ParsePacket(packet); the new addresses are of the packet's family.
void Rewrite(std::span<std::uint8_t> packet, const PacketInfo& info, const ip::address& src,
             std::uint16_t src_port, const ip::address& dst, std::uint16_t dst_port,
             bool partial_checksum = false);

// Coalescing: data segments of one TCP connection read in one go become one super-packet, so
// that the kernel takes in one packet (one write, one pass of its TCP input) instead of several.
// Both arguments are reads with their virtio-net header (kVnetHeaderSize bytes) first, checked by
// VnetHeaderFits and already rewritten.
//
// Whether `packet` may start a super-packet or be added to one: TCP with a partial checksum,
// carrying data, with no flag but ACK and PSH, no IPv4 options, IPv6 extension headers or
// congestion marks.
bool CanCoalesce(std::span<const std::uint8_t> packet);
// Appends the payload of `next` to the super-packet `held` (whose first `held_size` bytes are in
// use; `held` is its whole buffer) when `next` continues it: the same connection, addresses and
// IP header fields, the same TCP header but for sequence number, window, checksum and PSH, its
// sequence number where the held payload ends, and room left within the largest IP packet and the
// buffer. Then the IP length and checksum, the window, PSH, the partial checksum and the header's
// segment size (the largest segment of the parts) are brought up to date and `held_size` grows.
// Nothing changes otherwise. REQUIRES: CanCoalesce(held.first(held_size)), CanCoalesce(next).
bool Coalesce(std::span<std::uint8_t> held, std::size_t& held_size,
              std::span<const std::uint8_t> next);
// Whether the two packets belong to one TCP connection (the same addresses and ports), so that
// one must not overtake the other. REQUIRES: both parse after their headers.
bool SameConnection(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Writes a UDP packet from `src` to `dst` carrying `payload` into `out` and returns its length,
// or 0 when it does not fit in `out` or in one IP packet. REQUIRES: src and dst of one family.
std::size_t BuildUdpPacket(std::span<std::uint8_t> out, const ip::address& src,
                           std::uint16_t src_port, const ip::address& dst, std::uint16_t dst_port,
                           std::span<const std::uint8_t> payload);

// The one's-complement checksum of `data` over an initial sum, unfolded (for tests).
std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::uint8_t> data);
std::uint16_t ChecksumFold(std::uint32_t sum);

}  // namespace engine::inbound::tun
