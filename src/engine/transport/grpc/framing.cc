/*
 * Frames and unframes the gRPC tunnel's messages. Each message has a compression flag byte, a
 * four-byte big-endian length, and a protobuf whose bytes field 1 carries the tunnel data.
 * AppendGrpcHunk writes one such message. GrpcMessageReader::Feed accepts bytes split at any
 * boundary: it fills the header, then the body, and hands each complete body to Decode, which
 * appends the field-1 contents through DecodeHunk. A reader that has failed stays failed.
 * GrpcTunPath builds the request path from a percent-escaped service name.
 */
#include "engine/transport/grpc/framing.h"

namespace engine::transport {
namespace {

using base::Error;
using base::Result;

// Base-128 varint, least significant group first. For example, 300 becomes AC 02.
void AppendVarint(std::uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a varint at `pos`; false when it is cut short or longer than ten bytes.
bool ReadVarint(std::string_view s, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= s.size()) return false;
    const auto b = static_cast<std::uint8_t>(s[pos++]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

Error Malformed(std::string_view what) { return Error(ErrGrpcFraming).Wrap(what); }

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

void AppendGrpcHunk(std::string_view data, std::string& out) {
  std::string varint;
  AppendVarint(data.size(), varint);
  // The message length counts the field tag, the varint and the data. For 5 bytes of data this
  // gives 00 | 00 00 00 07 | 0A 05 followed by the data.
  const std::size_t m = 1 + varint.size() + data.size();
  out.push_back('\0');  // not compressed
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(m >> shift));
  out.push_back('\x0a');  // field 1, wire type 2
  out += varint;
  out.append(data);
}

// Bytes outside the unreserved set are escaped with uppercase hex. For example, "a b" becomes
// "/a%20b/Tun".
std::string GrpcTunPath(std::string_view service_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = "/";
  for (char c : service_name) {
    if (Unreserved(c)) {
      path.push_back(c);
      continue;
    }
    const auto b = static_cast<std::uint8_t>(c);
    path.push_back('%');
    path.push_back(kHex[b >> 4]);
    path.push_back(kHex[b & 0xf]);
  }
  return path + "/Tun";
}

// Every field-1 value is appended, so repeated occurrences concatenate. Fields with any other
// number are skipped by wire type. Group wire types (3, 4) are rejected. An empty message succeeds
// and appends nothing.
Result<void> DecodeHunk(std::string_view message, std::string& out) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::uint64_t key = 0;
    if (!ReadVarint(message, pos, key)) return Malformed("truncated field key");
    const std::uint64_t field = key >> 3;
    switch (key & 7) {
      case 0: {  // varint
        std::uint64_t ignored = 0;
        if (!ReadVarint(message, pos, ignored)) return Malformed("truncated varint");
        break;
      }
      case 1:  // 64-bit
        // `pos` never exceeds the size here, so the subtraction cannot underflow.
        if (message.size() - pos < 8) return Malformed("truncated fixed64");
        pos += 8;
        break;
      case 2: {  // length-delimited
        std::uint64_t len = 0;
        if (!ReadVarint(message, pos, len)) return Malformed("truncated length");
        if (len > message.size() - pos) return Malformed("field longer than its message");
        if (field == 1) out.append(message.substr(pos, static_cast<std::size_t>(len)));
        pos += static_cast<std::size_t>(len);
        break;
      }
      case 5:  // 32-bit
        if (message.size() - pos < 4) return Malformed("truncated fixed32");
        pos += 4;
        break;
      default:
        return Malformed("unsupported wire type");
    }
  }
  return {};
}

Result<void> GrpcMessageReader::Feed(std::string_view bytes, std::string& out) {
  // A stream is not resynchronised after a framing error; every later call fails.
  if (failed_) return Malformed("after an earlier error");
  while (!bytes.empty()) {
    if (header_fill_ < sizeof(header_)) {
      const std::size_t n = std::min(bytes.size(), sizeof(header_) - header_fill_);
      for (std::size_t i = 0; i < n; ++i)
        header_[header_fill_ + i] = static_cast<std::uint8_t>(bytes[i]);
      header_fill_ += n;
      bytes.remove_prefix(n);
      // A partial header is kept in header_ until the next call.
      if (header_fill_ < sizeof(header_)) break;
      if (header_[0] != 0) {
        failed_ = true;
        return Malformed("compressed message");
      }
      const std::size_t length = (std::size_t{header_[1]} << 24) | (std::size_t{header_[2]} << 16) |
                                 (std::size_t{header_[3]} << 8) | std::size_t{header_[4]};
      if (length > kGrpcMaxMessage) {
        failed_ = true;
        return Malformed("message of " + std::to_string(length) + " bytes exceeds the limit");
      }
      need_ = length;
      // A zero-length message carries no data: the reader resets for the next header without
      // calling Decode.
      if (need_ == 0) {
        header_fill_ = 0;
        continue;
      }
    }
    const std::size_t n = std::min(bytes.size(), need_);
    body_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    need_ -= n;
    if (need_ > 0) break;
    // The body is complete. Decode resets the header and body even when it fails.
    if (Result<void> r = Decode(out); !r) {
      failed_ = true;
      return r;
    }
  }
  return {};
}

Result<void> GrpcMessageReader::Decode(std::string& out) {
  Result<void> r = DecodeHunk(body_, out);
  body_.clear();
  header_fill_ = 0;
  return r;
}

}  // namespace engine::transport
