// Hostile reads from the TUN through its packet path: the virtio-net header and the packet after
// it parsed, the header checked against the packet, then both rewrites the path applies (towards
// the engine's listener and back, with the checksum partial when the header says so), and a UDP
// reply built from the payload. Nothing may read or write outside the packet, and a packet
// rewritten there and back must be the packet that came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/inbound/tun/packet.h"

namespace tun = engine::inbound::tun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto vnet = tun::ParseVnetHeader({data, size});
  if (!vnet) return 0;
  data += tun::kVnetHeaderSize;
  size -= tun::kVnetHeaderSize;
  std::vector<std::uint8_t> packet(data, data + size);
  const auto info = tun::ParsePacket(packet);
  if (!info || !tun::VnetHeaderFits(*vnet, *info)) return 0;
  if (vnet->partial() && std::size_t{vnet->csum_start} + vnet->csum_offset + 2 > info->length) {
    std::abort();
  }
  const bool partial = vnet->partial();
  if (info->length > size || info->payload > info->length || info->transport >= info->payload) {
    std::abort();
  }
  const bool v4 = info->src.is_v4();
  const auto own = v4 ? tun::ip::address(tun::ip::make_address_v4("172.18.0.1"))
                      : tun::ip::address(tun::ip::make_address_v6("fdfe:dcba:9876::1"));
  const auto peer = v4 ? tun::ip::address(tun::ip::make_address_v4("172.18.0.2"))
                       : tun::ip::address(tun::ip::make_address_v6("fdfe:dcba:9876::2"));
  const std::vector<std::uint8_t> original = packet;
  tun::Rewrite(packet, *info, peer, 40000, own, 41000, partial);
  const auto there = tun::ParsePacket(packet);
  if (!there || there->dst != own || there->dst_port != 41000) std::abort();
  tun::Rewrite(packet, *there, info->src, info->src_port, info->dst, info->dst_port, partial);
  // Checksums fixed by difference may come back as the other zero (0x0000 / 0xffff) of one's
  // complement arithmetic; everything else must be as it was.
  for (std::size_t i = 0; i < size; ++i) {
    if (packet[i] == original[i]) continue;
    const std::size_t sum = info->transport + (info->protocol == tun::kProtoTcp ? 16 : 6);
    const bool in_sum = (i == sum || i == sum + 1) || (v4 && (i == 10 || i == 11));
    if (!in_sum) std::abort();
  }
  // The read as the path holds it (header, then packet), and its continuation: a super-packet of
  // the two must parse, fit its header, and stay within the buffer and the largest IP packet.
  std::vector<std::uint8_t> read(tun::kVnetHeaderSize + info->length);
  std::memcpy(read.data(), data - tun::kVnetHeaderSize, tun::kVnetHeaderSize);
  std::memcpy(read.data() + tun::kVnetHeaderSize, packet.data(), info->length);
  if (tun::CanCoalesce(read)) {
    std::vector<std::uint8_t> next = read;
    const std::size_t seq_at = tun::kVnetHeaderSize + info->transport + 4;
    std::uint32_t seq = 0;
    for (std::size_t i = 0; i < 4; ++i) seq = seq << 8 | next[seq_at + i];
    seq += static_cast<std::uint32_t>(info->length - info->payload);
    for (std::size_t i = 0; i < 4; ++i)
      next[seq_at + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    std::vector<std::uint8_t> held(tun::kVnetHeaderSize + 65536);
    std::memcpy(held.data(), read.data(), read.size());
    std::size_t held_size = read.size();
    for (const auto* other : {&next, &read}) {
      if (!tun::Coalesce(held, held_size, *other)) continue;
      if (held_size > held.size()) std::abort();
      const auto merged =
          tun::ParsePacket(std::span(held).first(held_size).subspan(tun::kVnetHeaderSize));
      const auto merged_vnet = tun::ParseVnetHeader(held);
      if (!merged || !merged_vnet || !tun::VnetHeaderFits(*merged_vnet, *merged) ||
          tun::kVnetHeaderSize + merged->length != held_size) {
        std::abort();
      }
    }
  }
  std::vector<std::uint8_t> reply(info->length - info->payload + 48);
  if (tun::BuildUdpPacket(reply, info->dst, info->dst_port, info->src, info->src_port,
                          std::span(packet).subspan(info->payload, info->length - info->payload)) ==
      0) {
    std::abort();
  }
  return 0;
}
