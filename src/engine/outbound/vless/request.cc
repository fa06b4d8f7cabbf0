/*
 * Turns VLESS node settings (user id text, flow name) into wire values, encodes the client request
 * header, and parses the port-and-address block and the server's response header.
 * EncodeVlessRequest writes version, id, addons and command, then passes port and address to
 * AppendVlessAddress, which uses PutAddress for every IP form. ParseVlessAddress reads that same
 * layout back and returns an empty optional until enough bytes are present. VlessResponseParser
 * keeps its state across Feed calls, so a header split over several reads is consumed exactly
 * once.
 */
#include "engine/outbound/vless/request.h"

#include <algorithm>

#include <openssl/evp.h>

#include "base/strings.h"

namespace engine::outbound {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with dashes exactly at 8-4-4-4-12 or none at all.
std::optional<VlessUserId> ParseUuidText(std::string_view text) {
  std::string digits;
  // In the dashed form each of the four dash positions must hold a dash and no other position may;
  // a dash shifted by one fails at the first mismatch, and the 32 remaining characters are
  // collected for decoding.
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_here != (text[i] == '-')) return std::nullopt;
      if (!dash_here) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  VlessUserId id{};
  // Each pair of digits becomes one byte, high nibble first: "b8" gives 11 << 4 | 8 = 0xb8.
  // Non-hex characters are only caught here, so a correctly dashed 36-character text containing a
  // 'g' still fails.
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(digits[2 * i]);
    const int lo = HexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

void PutAddress(std::string& out, const boost::asio::ip::address& ip) {
  // An IPv4-mapped IPv6 address is unwrapped and passed back in once; the unwrapped value is IPv4,
  // so the second call does not recurse.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    PutAddress(out, boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()));
    return;
  }
  if (ip.is_v4()) {
    out.push_back(static_cast<char>(kVlessAddrIpv4));
    for (unsigned char b : ip.to_v4().to_bytes()) out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(kVlessAddrIpv6));
    for (unsigned char b : ip.to_v6().to_bytes()) out.push_back(static_cast<char>(b));
  }
}

}  // namespace

base::Result<VlessUserId> ParseVlessUserId(std::string_view text) {
  // A valid UUID text is used before any name handling, so a text of 32 hex digits is never
  // hashed.
  if (std::optional<VlessUserId> id = ParseUuidText(text)) return *id;
  if (text.empty()) return base::Error(ErrBadUserId, "vless: user id is empty");
  if (text.size() > 30) {
    return base::Error(ErrBadUserId, "vless: user id " + base::Quote(text) +
                                         " is neither a UUID nor a name of at most 30 bytes");
  }
  // UUID version 5 in the all-zero namespace.
  std::string input(16, '\0');
  input += text;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 gives 20 bytes, of which the first 16 are kept; the version nibble is then forced to 5
  // and the top two bits of byte 8 to the RFC 4122 variant 10, so a byte 6 of 0xab becomes 0x5b
  // and a byte 8 of 0xff becomes 0xbf.
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  VlessUserId id{};
  std::copy_n(digest, id.size(), id.begin());
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x50);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

base::Result<VlessFlow> ParseVlessFlow(std::string_view text) {
  if (text.empty()) return VlessFlow::kNone;
  if (text == kFlowVision || text == kFlowVisionUdp443) return VlessFlow::kVision;
  return base::Error(ErrBadFlow, "vless: unsupported flow " + base::Quote(text) +
                                     " (supported: \"\", \"xtls-rprx-vision\", "
                                     "\"xtls-rprx-vision-udp443\")");
}

base::Result<std::string> EncodeVlessRequest(const VlessUserId& id, VlessFlow flow,
                                             std::uint8_t command,
                                             const std::optional<Destination>& dest) {
  std::string out;
  // Capacity covers the longest header: version, id, 19 addon bytes (length, tag, value length and
  // the 16-byte flow), command, port, type, and a length byte plus a 255-byte name.
  out.reserve(1 + 16 + 19 + 1 + 2 + 1 + 256);
  out.push_back(0x00);  // version
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  if (flow == VlessFlow::kVision) {
    // Addons: protobuf field 1 (Flow, length-delimited) = "xtls-rprx-vision".
    out.push_back(static_cast<char>(2 + kFlowVision.size()));
    out.push_back(0x0a);
    out.push_back(static_cast<char>(kFlowVision.size()));
    out += kFlowVision;
  } else {
    out.push_back(0x00);
  }
  out.push_back(static_cast<char>(command));
  // Every command other than TCP or UDP, mux included, ends after the command byte and never reads
  // dest.
  if (command != kVlessCommandTcp && command != kVlessCommandUdp) return out;
  if (!dest) return base::Error(ErrBadDestination, "vless: no destination for the command");

  if (base::Result<void> r = AppendVlessAddress(*dest, out); !r) return r.error();
  return out;
}

base::Result<void> AppendVlessAddress(const Destination& dest, std::string& out) {
  // The port is big-endian: 443 gives 0x01 0xbb.
  out.push_back(static_cast<char>(dest.port >> 8));  // port before address
  out.push_back(static_cast<char>(dest.port & 0xff));
  if (!dest.is_name()) {
    PutAddress(out, dest.address());
    return {};
  }
  std::string_view name = dest.name();
  std::string_view literal = name;
  // Brackets are stripped only for the IP parse, and only from names longer than two bytes. If the
  // parse fails, the checks below run on the original name, so remaining brackets fail the
  // character check.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(literal, ec);
  if (!ec) {
    PutAddress(out, ip);
    return {};
  }
  // make_address fails on empty text, so an empty name reaches this check instead of being sent as
  // a zero-length domain.
  if (name.empty()) return base::Error(ErrBadDestination, "vless: empty domain name");
  if (name.size() > 255) {
    return base::Error(ErrBadDestination,
                       "vless: domain name too long: " + std::to_string(name.size()) + " bytes");
  }
  // Characters are checked in order, so the first offending byte decides the message; a byte of
  // 0x80 or above gets the xn-- hint instead of the generic one.
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return base::Error(ErrBadDestination, "vless: internationalised domain name " +
                                                base::Quote(name) +
                                                " must be given in its ASCII (xn--) form");
    }
    if (!IsNameByte(c)) {
      return base::Error(ErrBadDestination, "vless: domain name " + base::Quote(name) +
                                                " has characters other than A-Z a-z 0-9 - . _");
    }
  }
  out.push_back(static_cast<char>(kVlessAddrDomain));
  out.push_back(static_cast<char>(name.size()));
  out += name;
  return {};
}

base::Result<std::optional<ParsedVlessAddress>> ParseVlessAddress(
    std::span<const std::uint8_t> in) {
  // The type is known only after three bytes: two of port and one of type. A domain needs a fourth
  // byte for its length. Short input returns an empty optional rather than an error, so the caller
  // can wait for more.
  if (in.size() < 3) return std::optional<ParsedVlessAddress>();
  const std::uint16_t port = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
  std::size_t at = 3;
  std::size_t size = 0;
  switch (in[2]) {
    case kVlessAddrIpv4:
      size = 4;
      break;
    case kVlessAddrIpv6:
      size = 16;
      break;
    case kVlessAddrDomain:
      if (in.size() < 4) return std::optional<ParsedVlessAddress>();
      size = in[3];
      at = 4;
      break;
    default:
      return base::Error(ErrBadResponse, "vless: unknown address type " + std::to_string(in[2]));
  }
  if (in.size() < at + size) return std::optional<ParsedVlessAddress>();
  ParsedVlessAddress parsed;
  // size counts port, type, the optional length byte and the address: "example.com" takes 4 + 11 =
  // 15 bytes.
  parsed.size = at + size;
  if (in[2] == kVlessAddrIpv4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(in.begin() + 3, 4, b.begin());
    parsed.dest = Destination::Address(boost::asio::ip::address_v4(b), port);
  } else if (in[2] == kVlessAddrIpv6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(in.begin() + 3, 16, b.begin());
    parsed.dest = Destination::Address(boost::asio::ip::address_v6(b), port);
  } else {
    parsed.dest =
        Destination::Name(std::string(reinterpret_cast<const char*>(in.data() + at), size), port);
  }
  return std::optional<ParsedVlessAddress>(std::move(parsed));
}

base::Result<std::size_t> VlessResponseParser::Feed(std::span<const std::uint8_t> in) {
  std::size_t used = 0;
  // The loop stops as soon as the header is complete, so payload bytes behind it are never counted
  // in used and are left for the caller.
  while (used < in.size() && state_ != State::kDone) {
    switch (state_) {
      case State::kVersion:
        if (in[used] != 0x00) {
          return base::Error(ErrBadResponse,
                             "vless: response version " + std::to_string(in[used]) + ", want 0");
        }
        ++used;
        state_ = State::kAddonsLength;
        break;
      case State::kAddonsLength:
        addons_left_ = in[used++];
        state_ = addons_left_ == 0 ? State::kDone : State::kAddons;
        break;
      case State::kAddons: {
        // Addon bytes are skipped without being parsed, and addons_left_ carries the remainder
        // into the next Feed. For "\x00\x03abc" fed in one call, used is 2 after the length byte
        // and 5 after the skip.
        const std::size_t n = std::min(addons_left_, in.size() - used);
        used += n;
        addons_left_ -= n;
        if (addons_left_ == 0) state_ = State::kDone;
        break;
      }
      case State::kDone:
        break;
    }
  }
  return used;
}

}  // namespace engine::outbound
