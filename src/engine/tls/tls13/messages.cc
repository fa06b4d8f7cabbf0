/*
 * Frames the handshake byte stream into messages and parses TLS 1.3 handshake message bodies.
 * HandshakeReader buffers pushed record content, and Next returns one complete message at a time
 * as spans into that buffer, so each message must be used before the next Push or Next. Each Parse
 * function walks a body with the bounds-checked Reader and splits extension blocks with
 * SplitExtensions, which rejects repeats. They return field structs whose spans point into the
 * body given. Failures become fatal alerts: decode_error for bad syntax, illegal_parameter or
 * unsupported_extension for unacceptable content.
 */
#include "engine/tls/tls13/messages.h"

#include <algorithm>
#include <cstring>

#include "engine/tls/tls13/alert.h"

namespace engine::tls13 {
namespace {

using base::Error;
using base::Result;

// Reads big-endian integers and length-prefixed vectors; every read fails cleanly at the end.
class Reader {
 public:
  // Holds a view that shrinks from the front as fields are read. The underlying bytes must outlive
  // the Reader and every span it hands out.
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}

  bool empty() const { return d_.empty(); }
  bool U8(std::uint8_t& v) { return Int(1, v); }
  bool U16(std::uint16_t& v) { return Int(2, v); }
  bool U24(std::uint32_t& v) { return Int(3, v); }
  bool U32(std::uint32_t& v) { return Int(4, v); }
  bool Bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    // On a short read nothing is consumed and out is left untouched.
    if (d_.size() < n) return false;
    out = d_.first(n);
    d_ = d_.subspan(n);
    return true;
  }
  // A vector with a `len_size`-byte length prefix.
  bool Vec(int len_size, std::span<const std::uint8_t>& out) {
    // Example: Vec(2, out) on 00 03 61 62 63 sets out to 61 62 63. If fewer than three bytes
    // followed, it would fail after already consuming the 2-byte prefix.
    std::uint32_t n = 0;
    return Int(len_size, n) && Bytes(n, out);
  }

 private:
  template <typename T>
  bool Int(int size, T& v) {
    // Accumulates size bytes big-endian into 32 bits, then narrows to T. Callers pass sizes 1 to
    // 4. Example: 01 02 03 with size 3 gives 0x010203.
    if (d_.size() < static_cast<std::size_t>(size)) return false;
    std::uint32_t x = 0;
    for (int i = 0; i < size; ++i) x = x << 8 | d_[static_cast<std::size_t>(i)];
    v = static_cast<T>(x);
    d_ = d_.subspan(static_cast<std::size_t>(size));
    return true;
  }

  std::span<const std::uint8_t> d_;
};

Error DecodeError(std::string_view what) {
  // Every syntax failure maps to a decode_error alert that names the structure.
  return Fatal(AlertDescription::kDecodeError, "malformed " + std::string(what));
}

struct Extension {
  std::uint16_t type;
  std::span<const std::uint8_t> body;
};

// Splits an extensions block; a repeated type is illegal_parameter (RFC 8446 4.2).
Result<std::vector<Extension>> SplitExtensions(std::span<const std::uint8_t> block,
                                               std::string_view where) {
  std::vector<Extension> out;
  Reader r(block);
  while (!r.empty()) {
    Extension e{};
    // A truncated type or body is decode_error, not illegal_parameter.
    if (!r.U16(e.type) || !r.Vec(2, e.body)) return DecodeError(where);
    // Each new type is compared with all earlier ones, so a repeat anywhere in the block fails.
    // Accepted entries stay in wire order.
    for (const Extension& seen : out) {
      if (seen.type == e.type) {
        return Fatal(AlertDescription::kIllegalParameter,
                     "repeated extension " + std::to_string(e.type) + " in " + std::string(where));
      }
    }
    out.push_back(e);
  }
  return out;
}

Result<std::vector<std::uint16_t>> U16List(std::span<const std::uint8_t> body, int len_size,
                                           std::string_view where) {
  Reader r(body);
  std::span<const std::uint8_t> list;
  // len_size is 1 for supported_versions and 2 for signature_algorithms. Trailing bytes or an odd
  // byte count are decode_error, while an empty list is accepted.
  if (!r.Vec(len_size, list) || !r.empty() || list.size() % 2 != 0) return DecodeError(where);
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < list.size(); i += 2) {
    out.push_back(static_cast<std::uint16_t>(list[i] << 8 | list[i + 1]));
  }
  return out;
}

Result<std::vector<std::string>> AlpnList(std::span<const std::uint8_t> body) {
  Reader r(body);
  std::span<const std::uint8_t> list;
  // The whole list and each 1-byte-length name must be non-empty, and nothing may follow the list.
  if (!r.Vec(2, list) || !r.empty() || list.empty()) return DecodeError("alpn");
  std::vector<std::string> out;
  Reader names(list);
  while (!names.empty()) {
    std::span<const std::uint8_t> name;
    if (!names.Vec(1, name) || name.empty()) return DecodeError("alpn");
    out.emplace_back(name.begin(), name.end());
  }
  return out;
}

// ParseServerHello compares the ServerHello random against this value to recognise a
// HelloRetryRequest.
constexpr std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

}  // namespace

Result<void> HandshakeReader::Push(std::span<const std::uint8_t> bytes) {
  // Compaction: when every buffered byte has been consumed the buffer is cleared, and when at
  // least half has been consumed that prefix is erased. Example: 100 bytes with start_ 60 erases
  // 60 bytes. Either way, spans from earlier Next calls become invalid.
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  // The 24-bit length of the message at start_ is checked once its 4-byte header is present.
  // Example: header 0f 05 00 00 gives 327680, over the 262144 limit.
  if (buf_.size() - start_ >= 4) {
    const std::size_t len =
        std::size_t{buf_[start_ + 1]} << 16 | std::size_t{buf_[start_ + 2]} << 8 | buf_[start_ + 3];
    if (len > kMaxHandshakeMessage) {
      return Fatal(AlertDescription::kDecodeError, "handshake message too large");
    }
  }
  return {};
}

std::optional<HandshakeReader::Message> HandshakeReader::Next() {
  const std::size_t avail = buf_.size() - start_;
  if (avail < 4) return std::nullopt;
  const std::uint8_t* p = buf_.data() + start_;
  const std::size_t len = std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
  // Returns nullopt and consumes nothing while the header or body is incomplete. An oversized
  // length also yields nullopt here, not an error.
  if (len > kMaxHandshakeMessage || avail < 4 + len) return std::nullopt;
  // start_ moves past the message before returning, so the returned spans stay valid until Push
  // compacts buf_.
  start_ += 4 + len;
  return Message{static_cast<HandshakeType>(p[0]), std::span(p + 4, len), std::span(p, 4 + len)};
}

Result<ClientHelloFields> ParseClientHello(std::span<const std::uint8_t> body) {
  ClientHelloFields f;
  Reader r(body);
  std::uint16_t version = 0;
  std::span<const std::uint8_t> random, suites, compression, extensions;
  // Fixed fields in wire order: legacy_version, random, a session_id of up to 32 bytes, a
  // non-empty even-length suite list, non-empty compression methods, then an extensions block with
  // nothing after it. Version and compression are read but not kept.
  if (!r.U16(version) || !r.Bytes(32, random) || !r.Vec(1, f.session_id) ||
      f.session_id.size() > 32 || !r.Vec(2, suites) || suites.empty() || suites.size() % 2 != 0 ||
      !r.Vec(1, compression) || compression.empty() || !r.Vec(2, extensions) || !r.empty()) {
    return DecodeError("client hello");
  }
  std::memcpy(f.random.data(), random.data(), 32);
  for (std::size_t i = 0; i < suites.size(); i += 2) {
    f.cipher_suites.push_back(static_cast<std::uint16_t>(suites[i] << 8 | suites[i + 1]));
  }
  Result<std::vector<Extension>> exts = SplitExtensions(extensions, "client hello");
  if (!exts) return exts.error();
  for (const Extension& e : *exts) {
    // Every type is recorded, known or not, before its body is parsed.
    f.extension_types.push_back(e.type);
    Reader b(e.body);
    switch (e.type) {
      case kExtServerName: {
        std::span<const std::uint8_t> list, name;
        std::uint8_t name_type = 0;
        if (!b.Vec(2, list) || !b.empty()) return DecodeError("server_name");
        Reader l(list);
        // Only the first server_name entry is read, and it must be type 0 with a non-empty name.
        // Anything after it in the list is ignored.
        if (!l.U8(name_type) || name_type != 0 || !l.Vec(2, name) || name.empty()) {
          return DecodeError("server_name");
        }
        f.server_name.assign(name.begin(), name.end());
        break;
      }
      case kExtAlpn: {
        Result<std::vector<std::string>> alpn = AlpnList(e.body);
        if (!alpn) return alpn.error();
        f.alpn = std::move(*alpn);
        break;
      }
      case kExtSupportedVersions: {
        Result<std::vector<std::uint16_t>> v = U16List(e.body, 1, "supported_versions");
        if (!v) return v.error();
        f.supported_versions = std::move(*v);
        break;
      }
      case kExtSignatureAlgorithms: {
        Result<std::vector<std::uint16_t>> v = U16List(e.body, 2, "signature_algorithms");
        if (!v) return v.error();
        f.signature_algorithms = std::move(*v);
        break;
      }
      case kExtKeyShare: {
        std::span<const std::uint8_t> list;
        if (!b.Vec(2, list) || !b.empty()) return DecodeError("key_share");
        Reader l(list);
        // Each entry's group and non-empty key span are kept in wire order with no filtering, so
        // unknown groups appear too.
        while (!l.empty()) {
          KeyShareEntry k{};
          if (!l.U16(k.group) || !l.Vec(2, k.key) || k.key.empty()) {
            return DecodeError("key_share");
          }
          f.key_shares.push_back(k);
        }
        break;
      }
      default:
        // Other extensions appear only in extension_types.
        break;
    }
  }
  return f;
}

Result<ServerHelloFields> ParseServerHello(std::span<const std::uint8_t> body) {
  ServerHelloFields f;
  Reader r(body);
  std::span<const std::uint8_t> random, extensions;
  // Unlike ParseClientHello, the version, suite and compression values are kept unchecked.
  if (!r.U16(f.legacy_version) || !r.Bytes(32, random) || !r.Vec(1, f.session_id) ||
      f.session_id.size() > 32 || !r.U16(f.cipher_suite) || !r.U8(f.compression)) {
    return DecodeError("server hello");
  }
  std::memcpy(f.random.data(), random.data(), 32);
  f.hello_retry_request = f.random == kHelloRetryRandom;
  // A TLS 1.2 server may send no extensions block at all.
  if (!r.empty() && (!r.Vec(2, extensions) || !r.empty())) return DecodeError("server hello");
  // With no block, extensions stays an empty span, giving an empty list.
  Result<std::vector<Extension>> exts = SplitExtensions(extensions, "server hello");
  if (!exts) return exts.error();
  for (const Extension& e : *exts) {
    f.extension_types.push_back(e.type);
    Reader b(e.body);
    if (e.type == kExtSupportedVersions) {
      std::uint16_t v = 0;
      if (!b.U16(v) || !b.empty()) return DecodeError("supported_versions");
      f.supported_version = v;
    } else if (e.type == kExtKeyShare) {
      std::uint16_t group = 0;
      if (!b.U16(group)) return DecodeError("key_share");
      // A HelloRetryRequest key_share holds only the selected group. A regular ServerHello must
      // add a non-empty key. In either case nothing may follow.
      if (!f.hello_retry_request && (!b.Vec(2, f.key_share) || f.key_share.empty())) {
        return DecodeError("key_share");
      }
      if (!b.empty()) return DecodeError("key_share");
      f.key_share_group = group;
    } else if (e.type == kExtPreSharedKey) {
      std::uint16_t identity = 0;
      // In a ServerHello this body is only the 2-byte selected identity index.
      if (!b.U16(identity) || !b.empty()) return DecodeError("pre_shared_key");
      f.selected_identity = identity;
    }
  }
  return f;
}

Result<EncryptedExtensionsFields> ParseEncryptedExtensions(std::span<const std::uint8_t> body,
                                                           std::span<const std::uint16_t> offered) {
  // Extensions RFC 8446 4.2 (and the later ones we may offer) allow in EncryptedExtensions:
  // server_name, max_fragment_length, supported_groups, use_srtp, heartbeat, ALPN,
  // client/server_certificate_type, record_size_limit, early_data, encrypted_client_hello
  // (retry configs) and both application_settings code points.
  static constexpr std::uint16_t kAllowed[] = {0x0000, 0x0001, 0x000a, 0x000e, 0x000f,
                                               0x0010, 0x0013, 0x0014, 0x001c, 0x002a,
                                               0xfe0d, 0x4469, 0x44cd};
  EncryptedExtensionsFields f;
  Reader r(body);
  std::span<const std::uint8_t> block;
  // The body is a single block with a 2-byte length and nothing after it.
  if (!r.Vec(2, block) || !r.empty()) return DecodeError("encrypted extensions");
  Result<std::vector<Extension>> exts = SplitExtensions(block, "encrypted extensions");
  if (!exts) return exts.error();
  for (const Extension& e : *exts) {
    // The offered check runs before the allowed list, so an extension that is both unoffered and
    // disallowed gets unsupported_extension.
    if (std::find(offered.begin(), offered.end(), e.type) == offered.end()) {
      return Fatal(AlertDescription::kUnsupportedExtension,
                   "server sent extension " + std::to_string(e.type) + " that was not offered");
    }
    if (std::find(std::begin(kAllowed), std::end(kAllowed), e.type) == std::end(kAllowed)) {
      return Fatal(
          AlertDescription::kIllegalParameter,
          "extension " + std::to_string(e.type) + " is not allowed in encrypted extensions");
    }
    f.extension_types.push_back(e.type);
    Reader b(e.body);
    if (e.type == kExtAlpn) {
      Result<std::vector<std::string>> alpn = AlpnList(e.body);
      if (!alpn) return alpn.error();
      // The server must select exactly one protocol. AlpnList has already rejected an empty list
      // and empty names.
      if (alpn->size() != 1) return DecodeError("alpn");
      f.alpn = std::move((*alpn)[0]);
    } else if (e.type == kExtRecordSizeLimit) {
      std::uint16_t limit = 0;
      if (!b.U16(limit) || !b.empty()) return DecodeError("record_size_limit");
      // A well-formed limit below 64 is illegal_parameter rather than decode_error.
      if (limit < 64) {
        return Fatal(AlertDescription::kIllegalParameter, "record_size_limit below 64");
      }
      f.record_size_limit = limit;
    } else if (e.type == kExtServerName && !e.body.empty()) {
      return DecodeError("server_name");
    }
  }
  return f;
}

Result<std::vector<std::vector<std::uint8_t>>> ParseCertificate(
    std::span<const std::uint8_t> body) {
  Reader r(body);
  std::span<const std::uint8_t> context, list;
  // The body holds a certificate_request_context with a 1-byte length, then the certificate_list
  // with a 3-byte length, and nothing after.
  if (!r.Vec(1, context) || !r.Vec(3, list) || !r.empty()) return DecodeError("certificate");
  if (!context.empty()) {
    return Fatal(AlertDescription::kIllegalParameter, "certificate request context not empty");
  }
  std::vector<std::vector<std::uint8_t>> chain;
  Reader l(list);
  while (!l.empty()) {
    std::span<const std::uint8_t> cert, extensions;
    // Each entry is a non-empty certificate with a 3-byte length, followed by extensions with a
    // 2-byte length. The extensions are stepped over and dropped.
    if (!l.Vec(3, cert) || cert.empty() || !l.Vec(2, extensions)) {
      return DecodeError("certificate");
    }
    chain.emplace_back(cert.begin(), cert.end());
  }
  if (chain.empty()) return DecodeError("certificate (empty chain)");
  return chain;
}

Result<CertificateVerifyFields> ParseCertificateVerify(std::span<const std::uint8_t> body) {
  CertificateVerifyFields f;
  Reader r(body);
  // The scheme is returned unchecked. The signature must be non-empty and must end the body.
  if (!r.U16(f.scheme) || !r.Vec(2, f.signature) || !r.empty() || f.signature.empty()) {
    return DecodeError("certificate verify");
  }
  return f;
}

Result<NewSessionTicketFields> ParseNewSessionTicket(std::span<const std::uint8_t> body) {
  NewSessionTicketFields f;
  Reader r(body);
  std::span<const std::uint8_t> extensions;
  // The fields are lifetime, age_add, a nonce with a 1-byte length that may be empty, a non-empty
  // ticket, then an extension block.
  if (!r.U32(f.lifetime) || !r.U32(f.age_add) || !r.Vec(1, f.nonce) || !r.Vec(2, f.ticket) ||
      f.ticket.empty() || !r.Vec(2, extensions) || !r.empty()) {
    return DecodeError("new session ticket");
  }
  Result<std::vector<Extension>> exts = SplitExtensions(extensions, "new session ticket");
  if (!exts) return exts.error();
  for (const Extension& e : *exts) {
    // Only the presence of early_data is noted; its body is not read.
    if (e.type == kExtEarlyData) f.early_data = true;
  }
  return f;
}

Result<bool> ParseKeyUpdate(std::span<const std::uint8_t> body) {
  if (body.size() != 1) return DecodeError("key update");
  // 0 means no update requested and 1 means requested; larger values are illegal_parameter.
  // Example: body {01} returns true.
  if (body[0] > 1) return Fatal(AlertDescription::kIllegalParameter, "bad key update request");
  return body[0] == 1;
}

void AppendHandshake(std::vector<std::uint8_t>& out, HandshakeType type,
                     std::span<const std::uint8_t> body) {
  out.push_back(static_cast<std::uint8_t>(type));
  // Writes the body length as 24-bit big-endian, the layout HandshakeReader::Next decodes.
  // Example: a 300-byte body gives 00 01 2c.
  out.push_back(static_cast<std::uint8_t>(body.size() >> 16));
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace engine::tls13
