/*
 * Parses a ClientHello handshake message into a ParsedClientHello and derives JA3 and JA4 strings
 * from it. ParseClientHello walks the message with Reader, whose reads return false instead of
 * running past the end. It keeps every extension's raw body in wire order and passes each one to
 * DecodeExtension, which fills the decoded lists for seven known types. The fingerprint functions
 * read only the parsed struct: Ja3Text and Ja3 join decimal lists with GREASE removed, while Ja4
 * and Ja4Raw share MakeJa4Parts and differ only in whether the cipher and extension parts are
 * hashed. The span overloads at the end parse first and pass parse errors through unchanged.
 */
#include "engine/tls/fingerprint/client_hello.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <openssl/evp.h>

#include "base/strings.h"

namespace engine::tls::fingerprint {
namespace {

// DecodeExtension decodes only these seven types; every other extension is kept as its raw body.
constexpr std::uint16_t kExtServerName = 0x0000;
constexpr std::uint16_t kExtSupportedGroups = 0x000a;
constexpr std::uint16_t kExtEcPointFormats = 0x000b;
constexpr std::uint16_t kExtSignatureAlgorithms = 0x000d;
constexpr std::uint16_t kExtAlpn = 0x0010;
constexpr std::uint16_t kExtSupportedVersions = 0x002b;
constexpr std::uint16_t kExtKeyShare = 0x0033;

// Every parse failure goes through here, so callers can test any of them with
// Is(ErrMalformedHello).
base::Error Malformed(std::string_view what) {
  return base::Error(ErrMalformedHello, "malformed ClientHello: " + std::string(what));
}

// Bounds-checked big-endian reads over a byte span; every read fails cleanly past the end.
class Reader {
 public:
  // The span is a view, not a copy: the caller's bytes must outlive the Reader.
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const { return data_.empty(); }

  // Each read either consumes exactly what it returns or, on failure, consumes nothing and leaves
  // `v` unchanged.
  bool U8(std::uint8_t& v) {
    if (data_.empty()) return false;
    v = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (data_.size() < 2) return false;
    // Big-endian, as TLS encodes all multi-byte integers.
    v = static_cast<std::uint16_t>(data_[0] << 8 | data_[1]);
    data_ = data_.subspan(2);
    return true;
  }
  // A zero `n` succeeds with an empty span, which is how empty vectors are read.
  bool Bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  // A vector with a 1- or 2-byte length prefix.
  bool Prefixed8(std::span<const std::uint8_t>& out) {
    std::uint8_t n = 0;
    // The length prefix is consumed even when the vector it announces is cut short; callers treat
    // any false as a failure of the whole message.
    return U8(n) && Bytes(n, out);
  }
  bool Prefixed16(std::span<const std::uint8_t>& out) {
    std::uint16_t n = 0;
    return U16(n) && Bytes(n, out);
  }

 private:
  std::span<const std::uint8_t> data_;
};

// A list of 16-bit values that fills `body` exactly.
bool U16List(std::span<const std::uint8_t> body, std::vector<std::uint16_t>& out) {
  // Rejecting an odd size up front guarantees that every U16 read below succeeds, so its result
  // can be ignored. An empty body passes and appends nothing. Values are appended, not assigned.
  if (body.size() % 2 != 0) return false;
  Reader r(body);
  while (!r.empty()) {
    std::uint16_t v = 0;
    r.U16(v);
    out.push_back(v);
  }
  return true;
}

// `body` is exactly one length-prefixed vector.
bool Whole16(std::span<const std::uint8_t> body, std::span<const std::uint8_t>& inner) {
  // Fails when bytes remain after the vector: for example, a 5-byte body with a prefix of 2 leaves
  // one byte over and is rejected.
  Reader r(body);
  return r.Prefixed16(inner) && r.empty();
}
bool Whole8(std::span<const std::uint8_t> body, std::span<const std::uint8_t>& inner) {
  Reader r(body);
  return r.Prefixed8(inner) && r.empty();
}

// Appends the decoded fields of one extension to `h`; unknown types succeed without reading the
// body. ParseClientHello rejects duplicate types before calling this, so no list is filled twice.
base::Result<void> DecodeExtension(std::uint16_t type, std::span<const std::uint8_t> body,
                                   ParsedClientHello& h) {
  std::span<const std::uint8_t> list;
  switch (type) {
    case kExtServerName: {
      // A ServerNameList of (type, name) entries; the host_name (type 0) entry is kept.
      if (!Whole16(body, list) || list.empty()) return Malformed("server_name");
      Reader r(list);
      while (!r.empty()) {
        std::uint8_t name_type = 0;
        std::span<const std::uint8_t> name;
        if (!r.U8(name_type) || !r.Prefixed16(name)) return Malformed("server_name entry");
        // Entries of other name types are skipped, but they must still be well formed. Only the
        // first host_name entry is kept.
        if (name_type == 0 && !h.server_name) h.server_name.emplace(name.begin(), name.end());
      }
      return {};
    }
    case kExtAlpn: {
      // Both the protocol list and each protocol in it must be non-empty.
      if (!Whole16(body, list) || list.empty()) return Malformed("ALPN");
      Reader r(list);
      while (!r.empty()) {
        std::span<const std::uint8_t> proto;
        if (!r.Prefixed8(proto) || proto.empty()) return Malformed("ALPN protocol");
        h.alpn.emplace_back(proto.begin(), proto.end());
      }
      return {};
    }
    case kExtSupportedVersions:
      // supported_versions uses a 1-byte list prefix, while groups and signature algorithms use
      // 2-byte prefixes; each list must hold whole 16-bit values.
      if (!Whole8(body, list) || !U16List(list, h.supported_versions)) {
        return Malformed("supported_versions");
      }
      return {};
    case kExtSupportedGroups:
      if (!Whole16(body, list) || !U16List(list, h.supported_groups)) {
        return Malformed("supported_groups");
      }
      return {};
    case kExtSignatureAlgorithms:
      if (!Whole16(body, list) || !U16List(list, h.signature_algorithms)) {
        return Malformed("signature_algorithms");
      }
      return {};
    case kExtEcPointFormats:
      // An empty format list is accepted.
      if (!Whole8(body, list)) return Malformed("ec_point_formats");
      h.ec_point_formats.assign(list.begin(), list.end());
      return {};
    case kExtKeyShare: {
      // An empty share list is accepted, but every share must carry a non-empty key.
      if (!Whole16(body, list)) return Malformed("key_share");
      Reader r(list);
      while (!r.empty()) {
        HelloKeyShare share;
        std::span<const std::uint8_t> key;
        if (!r.U16(share.group) || !r.Prefixed16(key) || key.empty()) {
          return Malformed("key_share entry");
        }
        share.key.assign(key.begin(), key.end());
        h.key_shares.push_back(std::move(share));
      }
      return {};
    }
    // No decoding is done for other types; the caller still stores their raw bodies.
    default:
      return {};
  }
}

// Returns two lower-case hex digits per digest byte: 32 characters for MD5 and 64 for SHA-256. If
// the digest call fails, it returns an empty string.
std::string HexDigest(const EVP_MD* md, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, md, nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0f]);
  }
  return out;
}

// Keeps the order of the input; only values that IsGrease accepts are dropped.
std::vector<std::uint16_t> WithoutGrease(const std::vector<std::uint16_t>& in) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t v : in) {
    if (!IsGrease(v)) out.push_back(v);
  }
  return out;
}

// Extension types in wire order with GREASE dropped; this is the count used in JA4's first part
// and the list used in JA3.
std::vector<std::uint16_t> ExtensionTypes(const ParsedClientHello& h) {
  std::vector<std::uint16_t> out;
  for (const HelloExtension& e : h.extensions) {
    if (!IsGrease(e.type)) out.push_back(e.type);
  }
  return out;
}

// Returns "" for an empty vector; `format` turns each element into text.
template <typename T>
std::string Join(const std::vector<T>& values, char sep, std::string (*format)(T)) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.push_back(sep);
    out += format(values[i]);
  }
  return out;
}

std::string Decimal16(std::uint16_t v) { return std::to_string(v); }
std::string Decimal8(std::uint8_t v) { return std::to_string(v); }

// The JA4 version code: the highest non-GREASE supported_version, else legacy_version.
std::string Ja4Version(const ParsedClientHello& h) {
  // For example, supported_versions {GREASE, 0x0304, 0x0303} gives 0x0304 and "13". With no
  // supported_versions, or only GREASE entries, legacy_version decides.
  std::uint16_t version = h.legacy_version;
  const std::vector<std::uint16_t> offered = WithoutGrease(h.supported_versions);
  if (!offered.empty()) version = *std::max_element(offered.begin(), offered.end());
  switch (version) {
    case 0x0304:
      return "13";
    case 0x0303:
      return "12";
    case 0x0302:
      return "11";
    case 0x0301:
      return "10";
    case 0x0300:
      return "s3";
    case 0x0002:
      return "s2";
    default:
      return "00";
  }
}

// Caps the count at 99 so the field always has two characters: 7 gives "07" and 150 gives "99".
std::string TwoDigits(std::size_t n) {
  n = std::min<std::size_t>(n, 99);
  return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

// The first and last characters of the first ALPN value; when either is not an ASCII letter or
// digit, the first and last hex digits of the value instead; "00" without ALPN.
std::string Ja4Alpn(const ParsedClientHello& h) {
  // For example, "h2" gives "h2" and "http/1.1" gives "h1".
  if (h.alpn.empty() || h.alpn.front().empty()) return "00";
  const std::string& v = h.alpn.front();
  auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  // The test uses ASCII ranges only, so the result does not depend on the locale.
  if (alnum(v.front()) && alnum(v.back())) return std::string{v.front(), v.back()};
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto first = static_cast<std::uint8_t>(v.front());
  const auto last = static_cast<std::uint8_t>(v.back());
  // Takes the high nibble of the first byte and the low nibble of the last byte; a one-byte value
  // 0xab gives "ab".
  return std::string{kDigits[first >> 4], kDigits[last & 0x0f]};
}

// Holds the three JA4 parts before hashing; Ja4 hashes the last two and Ja4Raw prints them as they
// are.
struct Ja4Parts {
  std::string a, ciphers, extensions;  // extensions includes "_" and the signature algorithms
  bool any_extension = false;          // besides SNI and ALPN
};

// The counts in part a are taken before any sorting and include SNI and ALPN. The hashed extension
// list leaves those two out.
Ja4Parts MakeJa4Parts(const ParsedClientHello& h) {
  std::vector<std::uint16_t> ciphers = WithoutGrease(h.cipher_suites);
  const std::vector<std::uint16_t> all_extensions = ExtensionTypes(h);
  const bool sni = h.Find(kExtServerName) != nullptr;

  Ja4Parts p;
  // For a hello with SNI, 15 non-GREASE ciphers, 17 non-GREASE extensions and ALPN "h2", this
  // gives "t13d1517h2".
  p.a = "t" + Ja4Version(h) + (sni ? "d" : "i") + TwoDigits(ciphers.size()) +
        TwoDigits(all_extensions.size()) + Ja4Alpn(h);

  // The ciphers are sorted only after they were counted, so part a does not depend on the order.
  std::sort(ciphers.begin(), ciphers.end());
  p.ciphers = Join(ciphers, ',', base::HexU16);

  std::vector<std::uint16_t> extensions;
  for (std::uint16_t t : all_extensions) {
    // SNI and ALPN are counted in part a but left out of the hashed extension list.
    if (t != kExtServerName && t != kExtAlpn) extensions.push_back(t);
  }
  std::sort(extensions.begin(), extensions.end());
  p.any_extension = !extensions.empty();
  p.extensions = Join(extensions, ',', base::HexU16);
  const std::vector<std::uint16_t> sigs = WithoutGrease(h.signature_algorithms);
  // The signature algorithms keep their wire order and are appended after "_" only when there are
  // any.
  if (!sigs.empty()) p.extensions += "_" + Join(sigs, ',', base::HexU16);
  return p;
}

}  // namespace

// Linear scan that returns the first match. After ParseClientHello there is at most one extension
// of each type.
const HelloExtension* ParsedClientHello::Find(std::uint16_t type) const {
  for (const HelloExtension& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// Expects a bare handshake message, with no record header. Its declared length must match the
// bytes exactly, with nothing missing and nothing after it.
base::Result<ParsedClientHello> ParseClientHello(std::span<const std::uint8_t> message) {
  Reader msg(message);
  std::uint8_t type = 0;
  std::span<const std::uint8_t> length_bytes;
  if (!msg.U8(type) || !msg.Bytes(3, length_bytes)) return Malformed("short handshake header");
  if (type != 0x01) return Malformed("not a ClientHello");
  // 24-bit big-endian handshake length.
  const std::size_t length =
      std::size_t{length_bytes[0]} << 16 | std::size_t{length_bytes[1]} << 8 | length_bytes[2];
  std::span<const std::uint8_t> body;
  if (!msg.Bytes(length, body)) return Malformed("truncated body");
  if (!msg.empty()) return Malformed("bytes after the message");

  ParsedClientHello h;
  Reader r(body);
  std::span<const std::uint8_t> random, session_id, ciphers, compression;
  if (!r.U16(h.legacy_version) || !r.Bytes(32, random)) return Malformed("short header");
  std::copy(random.begin(), random.end(), h.random.begin());
  // Session ids longer than 32 bytes are rejected.
  if (!r.Prefixed8(session_id) || session_id.size() > 32) return Malformed("legacy_session_id");
  h.session_id.assign(session_id.begin(), session_id.end());
  // The cipher list must be non-empty and hold whole 16-bit values.
  if (!r.Prefixed16(ciphers) || ciphers.empty() || !U16List(ciphers, h.cipher_suites)) {
    return Malformed("cipher_suites");
  }
  if (!r.Prefixed8(compression) || compression.empty()) return Malformed("compression_methods");
  h.compression_methods.assign(compression.begin(), compression.end());
  // A hello may end right after the compression methods; it then parses with no extensions and
  // empty decoded lists.
  if (r.empty()) return h;  // a hello without extensions

  std::span<const std::uint8_t> extensions;
  // The extension block must be the last thing in the body; any byte after it is an error.
  if (!r.Prefixed16(extensions) || !r.empty()) return Malformed("extensions length");
  Reader e(extensions);
  std::set<std::uint16_t> seen;
  while (!e.empty()) {
    HelloExtension ext;
    std::span<const std::uint8_t> ext_body;
    if (!e.U16(ext.type) || !e.Prefixed16(ext_body)) return Malformed("extension header");
    // The duplicate check runs before decoding, so a repeated supported_groups, for example, fails
    // here instead of appending its values a second time.
    if (!seen.insert(ext.type).second) {
      return Malformed("extension " + base::HexU16(ext.type) + " appears twice");
    }
    if (base::Result<void> d = DecodeExtension(ext.type, ext_body, h); !d) return d.error();
    // The raw body is stored for every type, decoded or not, so callers can compare bodies byte
    // for byte.
    ext.body.assign(ext_body.begin(), ext_body.end());
    h.extensions.push_back(std::move(ext));
  }
  return h;
}

// The version is printed in decimal, so 0x0303 gives "771". Extensions keep SNI and ALPN but drop
// GREASE, and point formats are printed as they are.
std::string Ja3Text(const ParsedClientHello& h, bool sort_extensions) {
  std::vector<std::uint16_t> extensions = ExtensionTypes(h);
  if (sort_extensions) std::sort(extensions.begin(), extensions.end());
  return std::to_string(h.legacy_version) + "," +
         Join(WithoutGrease(h.cipher_suites), '-', Decimal16) + "," +
         Join(extensions, '-', Decimal16) + "," +
         Join(WithoutGrease(h.supported_groups), '-', Decimal16) + "," +
         Join(h.ec_point_formats, '-', Decimal8);
}

// Always 32 hex digits unless the digest call fails, in which case the result is empty.
std::string Ja3(const ParsedClientHello& h, bool sort_extensions) {
  return HexDigest(EVP_md5(), Ja3Text(h, sort_extensions));
}

// Each hashed part is the first 12 hex digits of its SHA-256, or twelve zeros when the part is
// empty. The result is therefore 10 + 1 + 12 + 1 + 12 = 36 characters.
std::string Ja4(const ParsedClientHello& h) {
  const Ja4Parts p = MakeJa4Parts(h);
  auto hashed = [](const std::string& text, bool any) {
    return any ? HexDigest(EVP_sha256(), text).substr(0, 12) : std::string(12, '0');
  };
  return p.a + "_" + hashed(p.ciphers, !p.ciphers.empty()) + "_" +
         hashed(p.extensions, p.any_extension);
}

// Same parts as Ja4 without hashing. Comparing two of these shows which list differs when two JA4
// values do not match.
std::string Ja4Raw(const ParsedClientHello& h) {
  const Ja4Parts p = MakeJa4Parts(h);
  return p.a + "_" + p.ciphers + "_" + p.extensions;
}

// Parse errors are returned as they are, so they keep the ErrMalformedHello kind.
base::Result<std::string> Ja3(std::span<const std::uint8_t> message, bool sort_extensions) {
  base::Result<ParsedClientHello> h = ParseClientHello(message);
  if (!h) return h.error();
  return Ja3(*h, sort_extensions);
}

base::Result<std::string> Ja4(std::span<const std::uint8_t> message) {
  base::Result<ParsedClientHello> h = ParseClientHello(message);
  if (!h) return h.error();
  return Ja4(*h);
}

}  // namespace engine::tls::fingerprint
