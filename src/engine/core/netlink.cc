/*
 * Builds rtnetlink requests in a 4-byte-aligned buffer, sends each with a fresh sequence number,
 * and reads replies that carry that number until an acknowledgement, an error or the end of a
 * dump. Message keeps nlmsg_len in step with the buffer after every append. Attrs turns a received
 * message's attributes into spans indexed by type, pointing into the received buffer. Failures
 * carry the kernel's errno as a detail that ErrnoOf reads back.
 */
#include "engine/core/netlink.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/socket.h>
#include <unistd.h>

namespace engine::netlink {
namespace {

// Attached to errors so that ErrnoOf can return the numeric code without parsing the message text.
struct NetlinkErrno {
  int value = 0;
};

base::Error SystemError(int err, std::string_view context) {
  return base::Error::Msg(std::string(context) + ": " + std::system_category().message(err))
      .WithDetail(NetlinkErrno{err});
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
constexpr std::size_t Align(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

// Reserves zeroed header space. NLM_F_REQUEST is always added because the kernel handles only
// messages marked as requests.
Message::Message(std::uint16_t type, std::uint16_t flags) {
  Append(nullptr, sizeof(nlmsghdr));
  header().nlmsg_type = type;
  header().nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
}

// Each piece is padded to 4 bytes, and nlmsg_len is rewritten every time, so the header always
// matches the buffer. Appending 5 bytes to a 16-byte buffer grows it to 24 and returns 16. An
// offset is returned rather than a pointer because resize may move the storage.
std::size_t Message::Append(const void* data, std::size_t size) {
  const std::size_t at = buffer_.size();
  buffer_.resize(at + Align(size), 0);
  if (data != nullptr && size != 0) std::memcpy(buffer_.data() + at, data, size);
  reinterpret_cast<nlmsghdr*>(buffer_.data())->nlmsg_len =
      static_cast<std::uint32_t>(buffer_.size());
  return at;
}

void Message::Attr(std::uint16_t type, const void* data, std::size_t size) {
  rtattr attr{};
  // rta_len counts the attribute header plus the unpadded payload. Append supplies the padding.
  attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  attr.rta_type = type;
  Append(&attr, sizeof attr);
  Append(data, size);
}

void Message::AttrString(std::uint16_t type, std::string_view value) {
  // The copy guarantees a terminating NUL, and size + 1 sends it along with the text.
  std::string copy(value);
  Attr(type, copy.c_str(), copy.size() + 1);
}

// Starts after the netlink header and the aligned fixed header. It stops at the first attribute
// whose length is too small or runs past nlmsg_len. The spans point into msg, so they are valid
// only while its buffer lives. A repeated type keeps the last one seen.
Attrs Attrs::Parse(const nlmsghdr& msg, std::size_t fixed) {
  Attrs out;
  const auto* base = reinterpret_cast<const std::uint8_t*>(&msg);
  std::size_t at = NLMSG_HDRLEN + Align(fixed);
  const std::size_t end = msg.nlmsg_len;
  while (at + sizeof(rtattr) <= end) {
    rtattr attr;
    std::memcpy(&attr, base + at, sizeof attr);
    if (attr.rta_len < sizeof(rtattr) || at + attr.rta_len > end) break;
    // The mask strips the nested and byte-order flag bits, so the index is the plain attribute
    // type.
    const std::uint16_t type = attr.rta_type & NLA_TYPE_MASK;
    if (type >= out.by_type.size()) out.by_type.resize(type + 1u);
    out.by_type[type] = {base + at + sizeof(rtattr), attr.rta_len - sizeof(rtattr)};
    at += Align(attr.rta_len);
  }
  return out;
}

// An absent attribute, or one shorter than 4 bytes, gives the fallback. memcpy avoids an unaligned
// read, and the value stays in host byte order.
std::uint32_t Attrs::U32(std::uint16_t type, std::uint32_t fallback) const {
  const auto data = Get(type);
  if (data.size() < sizeof(std::uint32_t)) return fallback;
  std::uint32_t v;
  std::memcpy(&v, data.data(), sizeof v);
  return v;
}

// The kernel's trailing NUL, and anything after it, is cut off.
std::string Attrs::String(std::uint16_t type) const {
  const auto data = Get(type);
  std::string s(reinterpret_cast<const char*>(data.data()), data.size());
  if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

base::Result<Socket> Socket::Open(std::uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return SystemError(errno, "open netlink socket");
  // The Socket is built before bind, so a bind failure still closes the descriptor through its
  // destructor.
  Socket s(fd);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return SystemError(errno, "bind netlink socket");
  }
  const int on = 1;
  // Refusals carry only the header of the request back, not the whole request.
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  return s;
}

// The moved-from socket gets -1, so its destructor closes nothing.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    seq_ = other.seq_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> Socket::Send(Message& msg) {
  // Every send takes the next sequence number, starting at 1. Receive ignores any message that
  // carries a different one.
  msg.header().nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto bytes = msg.bytes();
  ssize_t n;
  do {
    n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError(errno, "netlink send");
  return {};
}

base::Result<void> Socket::Receive(bool dump, const std::function<void(const nlmsghdr&)>& each) {
  // One recv datagram may hold several messages, which the loop walks with NLMSG_OK and
  // NLMSG_NEXT.
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd_, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return SystemError(errno, "netlink receive");
    std::size_t left = static_cast<std::size_t>(n);
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      // Notifications of a subscribed socket may sit between the answers; they are not ours.
      if (h->nlmsg_seq != seq_) continue;
      // An error message with code 0 is the acknowledgement. A nonzero code is a negative errno,
      // so it is negated for the text.
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == 0) return {};
        return SystemError(-err->error, "netlink");
      }
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (each) each(*h);
      if (!dump) continue;
    }
  }
}

// NLM_F_ACK makes the kernel answer with an error message of code 0 on success, and that reply
// ends Receive.
base::Result<void> Socket::Request(Message& msg) {
  msg.header().nlmsg_flags |= NLM_F_ACK;
  if (auto r = Send(msg); !r) return r;
  return Receive(false, nullptr);
}

// The reply to a dump ends with NLMSG_DONE, and each data message before it goes to `each`.
base::Result<void> Socket::Dump(Message& msg, const std::function<void(const nlmsghdr&)>& each) {
  msg.header().nlmsg_flags |= NLM_F_DUMP;
  if (auto r = Send(msg); !r) return r;
  return Receive(true, each);
}

// MSG_DONTWAIT ends the loop once the queue is empty. Contents are thrown away, because callers
// only want to know that something changed.
bool Socket::DrainNotifications() {
  bool any = false;
  std::uint8_t buf[8192];
  while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) any = true;
  // A notification lost to a full receive buffer still means "something changed".
  if (errno == ENOBUFS) any = true;
  return any;
}

// Returns 0 for an error that did not come from this file's SystemError.
int ErrnoOf(const base::Error& error) {
  const NetlinkErrno* e = error.As<NetlinkErrno>();
  return e != nullptr ? e->value : 0;
}

}  // namespace engine::netlink
