#pragma once
// The TUN device on Linux: /dev/net/tun opened for IP packets without a prefix (IFF_TUN |
// IFF_NO_PI), named, given its MTU and addresses and set up through the routing socket. Where the
// kernel allows, each packet comes with a virtio-net header (IFF_VNET_HDR) and the device takes
// checksum and segmentation offloads (TUN_F_CSUM, TSO4, TSO6, TSO_ECN): the kernel's TCP then
// hands over super-packets of up to 64 KiB with partial checksums instead of MTU-sized ones whose
// checksums it computed, and accepts them back the same way. The
// device lives as long as its descriptor: closing it (or the process ending) removes the
// interface and every route through it.
// Thread-compatible.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/option/options.h"

namespace engine::inbound::tun {

class TunDevice {
 public:
  // Creates the interface `name` ("" lets the kernel pick a free tunN), non-blocking. Errors:
  // "create tun device veln-tun: Operation not permitted (needs CAP_NET_ADMIN)",
  // "create tun device veln-tun: Device or resource busy" (the name is taken).
  static base::Result<TunDevice> Create(const std::string& name);

  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  TunDevice(const TunDevice&) = delete;
  ~TunDevice() { Close(); }

  // Sets the MTU and a transmit queue of 2000 packets, assigns every prefix (IPv6 ones without
  // duplicate address detection, so they are usable at once) and brings the link up. Errors: "set
  // mtu 65535: ...", "add address 172.18.0.1/30: ...", "set link up: ...".
  base::Result<void> Configure(std::uint32_t mtu, const std::vector<option::Prefix>& prefixes);

  // Hands the descriptor over (to an Asio descriptor, say); the device then lives with it.
  int Release();
  void Close();

  int fd() const { return fd_; }
  // Whether each packet read or written starts with a virtio-net header (packet.h).
  bool vnet_header() const { return vnet_header_; }
  const std::string& name() const { return name_; }
  int index() const { return index_; }

 private:
  TunDevice(int fd, std::string name, int index, bool vnet_header)
      : fd_(fd), name_(std::move(name)), index_(index), vnet_header_(vnet_header) {}

  int fd_ = -1;
  std::string name_;
  int index_ = 0;
  bool vnet_header_ = false;
};

}  // namespace engine::inbound::tun
