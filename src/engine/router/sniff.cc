#include "engine/router/sniff.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/dns/dns.h"

namespace engine::router {
namespace {

SniffResult NeedMore() { return {SniffStatus::kNeedMore, {}}; }
SniffResult NotThis() { return {SniffStatus::kNotThis, {}}; }
SniffResult Found(std::string domain) { return {SniffStatus::kFound, std::move(domain)}; }

// TLSPlaintext.type of a handshake record, and HandshakeType client_hello.
constexpr std::uint8_t kContentHandshake = 22;
constexpr std::uint8_t kHandshakeClientHello = 1;
// Record payloads may not exceed 2^14 bytes; older stacks allow 2048 more for compression.
constexpr std::size_t kMaxRecordPayload = (1u << 14) + 2048;
// No real ClientHello comes near this; a larger length is not a ClientHello we could wait for.
constexpr std::size_t kMaxClientHello = 1u << 16;
constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint8_t kNameTypeHostName = 0;

// Bounds-checked reading of the ClientHello body; every getter fails once past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t left() const { return data_.size() - pos_; }
  std::optional<std::uint32_t> Uint(std::size_t width) {
    if (left() < width) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += width;
    return v;
  }
  std::optional<std::span<const std::uint8_t>> Bytes(std::size_t n) {
    if (left() < n) return std::nullopt;
    std::span<const std::uint8_t> out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A vector with a length prefix of `width` bytes.
  std::optional<std::span<const std::uint8_t>> Vector(std::size_t width) {
    std::optional<std::uint32_t> n = Uint(width);
    if (!n) return std::nullopt;
    return Bytes(*n);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The host_name of a server_name extension; nullopt when malformed, "" when it names no host.
std::optional<std::string> ParseServerName(std::span<const std::uint8_t> ext) {
  Reader r(ext);
  std::optional<std::span<const std::uint8_t>> list = r.Vector(2);
  if (!list || list->empty() || r.left() != 0) return std::nullopt;
  Reader names(*list);
  std::string host;
  while (names.left() > 0) {
    std::optional<std::uint32_t> type = names.Uint(1);
    std::optional<std::span<const std::uint8_t>> name = names.Vector(2);
    if (!type || !name || name->empty()) return std::nullopt;
    if (*type == kNameTypeHostName && host.empty()) host.assign(name->begin(), name->end());
  }
  return host;
}

SniffResult ParseClientHello(std::span<const std::uint8_t> body) {
  Reader r(body);
  std::optional<std::uint32_t> version = r.Uint(2);
  if (!version || (*version >> 8) != 3) return NotThis();
  if (!r.Bytes(32)) return NotThis();  // random
  std::optional<std::span<const std::uint8_t>> session_id = r.Vector(1);
  if (!session_id || session_id->size() > 32) return NotThis();
  std::optional<std::span<const std::uint8_t>> suites = r.Vector(2);
  if (!suites || suites->empty() || suites->size() % 2 != 0) return NotThis();
  std::optional<std::span<const std::uint8_t>> compression = r.Vector(1);
  if (!compression || compression->empty()) return NotThis();
  if (r.left() == 0) return Found("");  // a ClientHello without extensions
  std::optional<std::span<const std::uint8_t>> extensions = r.Vector(2);
  if (!extensions || r.left() != 0) return NotThis();
  Reader ext(*extensions);
  std::string domain;
  bool seen_server_name = false;
  while (ext.left() > 0) {
    std::optional<std::uint32_t> type = ext.Uint(2);
    std::optional<std::span<const std::uint8_t>> payload = ext.Vector(2);
    if (!type || !payload) return NotThis();
    if (*type != kExtServerName) continue;
    if (seen_server_name) return NotThis();  // an extension may appear only once
    seen_server_name = true;
    std::optional<std::string> host = ParseServerName(*payload);
    if (!host) return NotThis();
    domain = std::move(*host);
  }
  return Found(std::move(domain));
}

bool IsTokenChar(std::uint8_t c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsControl(std::uint8_t c) { return c < 0x20 || c == 0x7F; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::size_t kMaxMethod = 32;

// Checks the request line at the start of `s`. On success `line_end` is the offset just past its
// line feed and `target` the request target.
SniffStatus ParseRequestLine(std::string_view s, std::size_t& line_end, std::string_view& target) {
  std::size_t i = 0;
  while (i < s.size() && s[i] != ' ') {
    if (!IsTokenChar(static_cast<std::uint8_t>(s[i])) || i >= kMaxMethod) {
      return SniffStatus::kNotThis;
    }
    ++i;
  }
  if (i == s.size()) return SniffStatus::kNeedMore;
  if (i == 0) return SniffStatus::kNotThis;
  const std::size_t target_start = ++i;
  while (i < s.size() && s[i] != ' ') {
    if (IsControl(static_cast<std::uint8_t>(s[i]))) return SniffStatus::kNotThis;
    ++i;
  }
  if (i == s.size()) return SniffStatus::kNeedMore;
  if (i == target_start) return SniffStatus::kNotThis;
  target = s.substr(target_start, i - target_start);
  ++i;
  // "HTTP/1." and one digit, then CRLF or a bare LF.
  constexpr std::string_view kVersion = "HTTP/1.";
  for (std::size_t k = 0; k < kVersion.size(); ++k, ++i) {
    if (i == s.size()) return SniffStatus::kNeedMore;
    if (s[i] != kVersion[k]) return SniffStatus::kNotThis;
  }
  if (i == s.size()) return SniffStatus::kNeedMore;
  if (s[i] < '0' || s[i] > '9') return SniffStatus::kNotThis;
  ++i;
  if (i == s.size()) return SniffStatus::kNeedMore;
  if (s[i] == '\r') {
    ++i;
    if (i == s.size()) return SniffStatus::kNeedMore;
  }
  if (s[i] != '\n') return SniffStatus::kNotThis;
  line_end = i + 1;
  return SniffStatus::kFound;
}

// The host of an absolute-form target ("http://user@host:80/path"), or nullopt for other forms.
std::optional<std::string_view> AbsoluteTargetHost(std::string_view target) {
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) {
    return std::nullopt;
  }
  std::string_view authority = target.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

// "host:port" → "host", "[v6]:port" → "v6"; a bare IPv6 address stays whole.
std::string HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
    return std::string(host);
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

SniffResult ParseHttpHead(std::string_view s) {
  std::size_t pos = 0;
  std::string_view target;
  const SniffStatus line = ParseRequestLine(s, pos, target);
  if (line != SniffStatus::kFound) return {line, {}};
  std::optional<std::string_view> host_header;
  while (true) {
    const std::string_view rest = s.substr(pos);
    const std::size_t lf = rest.find('\n');
    std::string_view header = rest.substr(0, lf);
    // Check what has arrived of the line even before its end, so that bytes which are not an
    // HTTP head are refused without waiting for the deadline.
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
    if (lf != std::string_view::npos && header.empty()) break;  // the blank line ends the head
    if (!header.empty() && (header.front() == ' ' || header.front() == '\t')) return NotThis();
    const std::size_t colon = header.find(':');
    const std::string_view name = header.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(static_cast<std::uint8_t>(c))) return NotThis();
    }
    if (colon == 0) return NotThis();
    for (char c : header) {
      if (IsControl(static_cast<std::uint8_t>(c)) && c != '\t') return NotThis();
    }
    if (lf == std::string_view::npos) return NeedMore();
    if (colon == std::string_view::npos) return NotThis();
    if (EqualsIgnoreCase(name, "host")) {
      if (host_header) return NotThis();  // two Host headers: no single answer
      host_header = TrimBlanks(header.substr(colon + 1));
    }
    pos += lf + 1;
  }
  if (std::optional<std::string_view> host = AbsoluteTargetHost(target)) {
    return Found(HostWithoutPort(*host));
  }
  return Found(host_header ? HostWithoutPort(*host_header) : std::string());
}

}  // namespace

SniffResult SniffTlsClientHello(std::span<const std::uint8_t> data) {
  // The handshake message may be spread over several records; its bytes are gathered here.
  std::vector<std::uint8_t> handshake;
  std::size_t pos = 0;
  while (true) {
    // TLSPlaintext: type(1) legacy_record_version(2) length(2) fragment.
    if (pos >= data.size()) return NeedMore();
    if (data[pos] != kContentHandshake) return NotThis();
    if (pos + 1 >= data.size()) return NeedMore();
    if (data[pos + 1] != 3) return NotThis();
    if (pos + 5 > data.size()) return NeedMore();
    const std::size_t length = (std::size_t{data[pos + 3]} << 8) | data[pos + 4];
    if (length == 0 || length > kMaxRecordPayload) return NotThis();
    pos += 5;
    const std::size_t available = std::min(length, data.size() - pos);
    handshake.insert(handshake.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + available));
    // Handshake: msg_type(1) length(3) body.
    if (handshake.empty()) return NeedMore();  // only the first record's header so far
    if (handshake[0] != kHandshakeClientHello) return NotThis();
    if (handshake.size() >= 4) {
      const std::size_t body_length =
          (std::size_t{handshake[1]} << 16) | (std::size_t{handshake[2]} << 8) | handshake[3];
      if (body_length > kMaxClientHello) return NotThis();
      if (handshake.size() >= 4 + body_length) {
        return ParseClientHello(std::span<const std::uint8_t>(handshake).subspan(4, body_length));
      }
    }
    if (available < length) return NeedMore();
    pos += length;
  }
}

SniffResult SniffHttpRequest(std::span<const std::uint8_t> data) {
  const std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
  // Only the first kMaxHttpHead bytes are looked at, so the answer for a longer input is the
  // same however it arrives.
  SniffResult result = ParseHttpHead(all.substr(0, kMaxHttpHead));
  if (result.status == SniffStatus::kNeedMore && all.size() > kMaxHttpHead) return NotThis();
  return result;
}

namespace {

// The first `length` bytes of `message` are, or begin as, a query message (QR clear, opcode
// QUERY) asking one question and carrying no answers; kNeedMore while fewer bytes have come.
SniffResult SniffDnsQuery(std::span<const std::uint8_t> message, std::size_t length) {
  constexpr std::size_t kHeader = platform::dns::kHeaderSize;
  // A header and the smallest question (the root name, type and class).
  if (length < kHeader + 5) return NotThis();
  if (message.size() >= kHeader) {
    const bool query = (message[2] & 0xF8) == 0;
    const bool one_question = message[4] == 0 && message[5] == 1;
    const bool no_answers =
        message[6] == 0 && message[7] == 0 && message[8] == 0 && message[9] == 0;
    if (!query || !one_question || !no_answers) return NotThis();
  }
  if (message.size() < length) return NeedMore();
  platform::dns::Reader reader(message.first(length));
  std::size_t offset = kHeader;
  if (!reader.ReadName(offset) || offset + 4 > length) return NotThis();
  return {SniffStatus::kFound, {}};
}

}  // namespace

SniffResult SniffDnsOverTcp(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return NeedMore();
  return SniffDnsQuery(data.subspan(2), static_cast<std::size_t>((data[0] << 8) | data[1]));
}

SniffResult SniffDnsOverUdp(std::span<const std::uint8_t> data) {
  return SniffDnsQuery(data, data.size());
}

}  // namespace engine::router
