#include "engine/router/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace engine::router {
namespace {

using boost::asio::ip::address;
using Bytes16 = std::array<unsigned char, 16>;

struct Target {
  std::string table;                // "/proc/net/tcp6", "/proc/net/udp", ...
  std::vector<unsigned char> addr;  // 4 or 16 bytes, network order
  std::uint16_t port;
  bool any_address;  // a socket bound to the wildcard address on the port also matches
};

std::optional<std::uint32_t> ParseHex32(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// "0100007F:1F90": the kernel prints each 32-bit word of the address as the number it holds in
// this machine's byte order, so copying the number's bytes restores the network-order address.
bool ParseLocal(std::string_view text, std::vector<unsigned char>& addr, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon % 8 != 0 || text.size() - colon - 1 != 4) {
    return false;
  }
  addr.clear();
  for (std::size_t i = 0; i < colon; i += 8) {
    std::optional<std::uint32_t> word = ParseHex32(text.substr(i, 8));
    if (!word) return false;
    unsigned char raw[4];
    std::memcpy(raw, &*word, 4);
    addr.insert(addr.end(), raw, raw + 4);
  }
  std::optional<std::uint32_t> p = ParseHex32("0000" + std::string(text.substr(colon + 1)));
  if (!p) return false;
  port = static_cast<std::uint16_t>(*p);
  return true;
}

std::vector<Target> TargetsFor(const boost::asio::ip::tcp::endpoint& local, SocketKind kind) {
  // A UDP client that never bound or connected its socket shows the wildcard address; a TCP
  // client always shows its own.
  const bool udp = kind == SocketKind::kUdp;
  const std::string v4_table = udp ? "/proc/net/udp" : "/proc/net/tcp";
  const std::string v6_table = v4_table + "6";
  address ip = local.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  std::vector<Target> out;
  if (ip.is_v4()) {
    const auto v4 = ip.to_v4().to_bytes();
    const Bytes16 mapped =
        boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4()).to_bytes();
    out.push_back({v4_table, {v4.begin(), v4.end()}, local.port(), udp});
    out.push_back({v6_table, {mapped.begin(), mapped.end()}, local.port(), udp});
  } else {
    const Bytes16 v6 = ip.to_v6().to_bytes();
    out.push_back({v6_table, {v6.begin(), v6.end()}, local.port(), udp});
  }
  return out;
}

// The inode of the socket bound to the target's address and port (an exact address preferred to
// the wildcard); 0 when none (sockets in TIME_WAIT show inode 0 too: they belong to no process
// any more).
unsigned long FindInode(const Target& target) {
  unsigned long wildcard = 0;
  std::ifstream in(target.table);
  std::string line;
  std::getline(in, line);  // column titles
  std::vector<unsigned char> addr;
  std::uint16_t port = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (inode == 0 || !ParseLocal(local, addr, port)) continue;
    if (port != target.port) continue;
    if (addr == target.addr) return inode;
    if (target.any_address && wildcard == 0 &&
        std::all_of(addr.begin(), addr.end(), [](unsigned char b) { return b == 0; })) {
      wildcard = inode;
    }
  }
  return wildcard;
}

bool IsPid(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

bool OwnsSocket(const std::string& pid, std::string_view link) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  char buf[64];
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, buf, sizeof buf);
    found = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == link;
  }
  ::closedir(dir);
  return found;
}

std::optional<std::string> FindOwner(unsigned long inode) {
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::string> owner;
  while (!owner) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (IsPid(entry->d_name) && OwnsSocket(entry->d_name, link)) owner = entry->d_name;
  }
  ::closedir(proc);
  return owner;
}

}  // namespace

base::Result<std::string> FindProcessName(const boost::asio::ip::tcp::endpoint& local,
                                          SocketKind kind) {
  unsigned long inode = 0;
  for (const Target& t : TargetsFor(local, kind)) {
    inode = FindInode(t);
    if (inode != 0) break;
  }
  if (inode == 0) {
    std::ostringstream ep;
    ep << local;
    return base::Error::Msg("no socket for " + ep.str());
  }
  std::optional<std::string> pid = FindOwner(inode);
  if (!pid) return base::Error::Msg("no process owns socket " + std::to_string(inode));
  const std::string exe_link = "/proc/" + *pid + "/exe";
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(exe_link.c_str(), path.data(), path.size());
  if (n <= 0) {
    return base::Error::Msg("readlink " + exe_link + ": " + std::strerror(errno));
  }
  path.resize(static_cast<std::size_t>(n));
  // An executable replaced or removed since it started still runs under its old name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path.substr(path.rfind('/') + 1);
}

}  // namespace engine::router
