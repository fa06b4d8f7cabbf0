#pragma once
// A small client of the kernel's routing socket (rtnetlink): requests built attribute by
// attribute, sent one at a time and acknowledged, and dumps read to the end. Enough for the
// links, addresses, routes and policy rules the engine manages, without a library.
// Thread-compatible: one Socket per user.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace engine::netlink {

// A request under construction: the netlink header, one fixed family header, then attributes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags);

  // Appends the fixed header (ifinfomsg, ifaddrmsg, rtmsg, fib_rule_hdr) and returns it. The
  // reference is valid only until the next attribute is appended: fill the header first.
  // REQUIRES: called once, before any attribute.
  template <typename T>
  T& Header() {
    const std::size_t at = Append(nullptr, sizeof(T));
    return *reinterpret_cast<T*>(buffer_.data() + at);
  }
  void Attr(std::uint16_t type, const void* data, std::size_t size);
  void AttrU8(std::uint16_t type, std::uint8_t value) { Attr(type, &value, sizeof value); }
  void AttrU32(std::uint16_t type, std::uint32_t value) { Attr(type, &value, sizeof value); }
  void AttrString(std::uint16_t type, std::string_view value);  // NUL-terminated

  nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(buffer_.data()); }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()};
  }

 private:
  std::size_t Append(const void* data, std::size_t size);

  // 4-byte aligned storage, as netlink messages require.
  std::vector<std::uint8_t> buffer_;
};

// The attributes of a received message after its fixed header of `fixed` bytes.
struct Attrs {
  std::vector<std::span<const std::uint8_t>> by_type;  // indexed by attribute type; empty: absent

  static Attrs Parse(const nlmsghdr& msg, std::size_t fixed);
  bool Has(std::uint16_t type) const { return type < by_type.size() && !by_type[type].empty(); }
  std::span<const std::uint8_t> Get(std::uint16_t type) const {
    return Has(type) ? by_type[type] : std::span<const std::uint8_t>{};
  }
  std::uint32_t U32(std::uint16_t type, std::uint32_t fallback = 0) const;
  std::string String(std::uint16_t type) const;
};

class Socket {
 public:
  // Opens a NETLINK_ROUTE socket subscribed to `groups` (RTMGRP_* bits; 0 for none).
  static base::Result<Socket> Open(std::uint32_t groups = 0);
  Socket(Socket&& other) noexcept : fd_(other.fd_), seq_(other.seq_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  ~Socket();

  // Sends `msg` with an acknowledgement requested and waits for it. The kernel's refusal comes
  // back as an error carrying its errno text ("File exists").
  base::Result<void> Request(Message& msg);
  // Sends a dump request and calls `each` for every message of the answer.
  base::Result<void> Dump(Message& msg, const std::function<void(const nlmsghdr&)>& each);
  // Without blocking: true when notifications arrived since the last call (they are read and
  // dropped). For a socket opened with groups.
  bool DrainNotifications();

  int fd() const { return fd_; }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  base::Result<void> Send(Message& msg);
  // Reads answers to the last request until `done` says so; `each` sees data messages.
  base::Result<void> Receive(bool dump, const std::function<void(const nlmsghdr&)>& each);

  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// The errno of a failed request, for callers that accept some refusals (EEXIST, ENOENT).
int ErrnoOf(const base::Error& error);

}  // namespace engine::netlink
