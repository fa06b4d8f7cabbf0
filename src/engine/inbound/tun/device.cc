#include "engine/inbound/tun/device.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/core/netlink.h"
#include "engine/inbound/tun/packet.h"
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace engine::inbound::tun {
namespace {

base::Error Errno(int err, const std::string& context) {
  std::string text = context + ": " + std::system_category().message(err);
  if (err == EPERM || err == EACCES) text += " (needs CAP_NET_ADMIN)";
  return base::Error::Msg(std::move(text));
}

// What the engine's packet path handles: partial checksums and TCP super-packets of both
// families, ECN marks included. UDP is never handed over as super-packets.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;

constexpr std::uint32_t kTxQueueLength = 2000;

std::string PrefixText(const option::Prefix& p) {
  return p.address.to_string() + "/" + std::to_string(p.bits);
}

}  // namespace

base::Result<TunDevice> TunDevice::Create(const std::string& name) {
  const std::string context = "create tun device" + (name.empty() ? "" : " " + name);
  if (name.size() >= IFNAMSIZ) return base::Error::Msg(context + ": name longer than 15 bytes");
  // A device's flags are fixed when it is made: a kernel that refuses the offloads gets the
  // device closed (and so removed) and made again without the header, which would only cost.
  bool vnet_header = true;
  ifreq req{};
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Errno(errno, context + ": open /dev/net/tun");
    req = ifreq{};
    req.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet_header ? IFF_VNET_HDR : 0));
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &req) != 0) {
      const int err = errno;
      ::close(fd);
      return Errno(err, context);
    }
    if (!vnet_header) break;
    const int header_size = static_cast<int>(kVnetHeaderSize);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0 ||
        ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(kOffloads)) != 0) {
      ::close(fd);
      fd = -1;
      vnet_header = false;
    }
  }
  std::string chosen(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
  const unsigned index = if_nametoindex(chosen.c_str());
  if (index == 0) {
    const int err = errno;
    ::close(fd);
    return Errno(err, context + ": find interface " + chosen);
  }
  return TunDevice(fd, std::move(chosen), static_cast<int>(index), vnet_header);
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(other.fd_),
      name_(std::move(other.name_)),
      index_(other.index_),
      vnet_header_(other.vnet_header_) {
  other.fd_ = -1;
}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    index_ = other.index_;
    vnet_header_ = other.vnet_header_;
    other.fd_ = -1;
  }
  return *this;
}

int TunDevice::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void TunDevice::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<void> TunDevice::Configure(std::uint32_t mtu,
                                        const std::vector<option::Prefix>& prefixes) {
  base::Result<netlink::Socket> socket = netlink::Socket::Open();
  if (!socket) return socket.error();

  netlink::Message link(RTM_NEWLINK, 0);
  link.Header<ifinfomsg>().ifi_index = index_;
  link.AttrU32(IFLA_MTU, mtu);
  // Packets wait here while the packet loop waits for a CPU; a TUN's default of 500 overflows
  // under a UDP stream of a few thousand packets a second on a busy machine.
  link.AttrU32(IFLA_TXQLEN, kTxQueueLength);
  if (auto r = socket->Request(link); !r) return r.error().Wrap("set mtu " + std::to_string(mtu));

  for (const option::Prefix& p : prefixes) {
    netlink::Message addr(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    ifaddrmsg& h = addr.Header<ifaddrmsg>();
    h.ifa_index = static_cast<std::uint32_t>(index_);
    h.ifa_prefixlen = static_cast<unsigned char>(p.bits);
    if (p.address.is_v4()) {
      h.ifa_family = AF_INET;
      const auto b = p.address.to_v4().to_bytes();
      addr.Attr(IFA_LOCAL, b.data(), b.size());
      addr.Attr(IFA_ADDRESS, b.data(), b.size());
    } else {
      h.ifa_family = AF_INET6;
      h.ifa_flags = IFA_F_NODAD;
      const auto b = p.address.to_v6().to_bytes();
      addr.Attr(IFA_LOCAL, b.data(), b.size());
      addr.Attr(IFA_ADDRESS, b.data(), b.size());
      addr.AttrU32(IFA_FLAGS, IFA_F_NODAD);
    }
    if (auto r = socket->Request(addr); !r) return r.error().Wrap("add address " + PrefixText(p));
  }

  netlink::Message up(RTM_NEWLINK, 0);
  ifinfomsg& h = up.Header<ifinfomsg>();
  h.ifi_index = index_;
  h.ifi_flags = IFF_UP;
  h.ifi_change = IFF_UP;
  if (auto r = socket->Request(up); !r) return r.error().Wrap("set link up");
  return {};
}

}  // namespace engine::inbound::tun
