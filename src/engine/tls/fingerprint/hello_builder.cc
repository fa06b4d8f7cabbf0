#include "engine/tls/fingerprint/hello_builder.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "engine/tls/fingerprint/key_stock.h"
#include "engine/tls/fingerprint/random.h"
#include "engine/tls/tls13/key_schedule.h"
#include "engine/tls/tls13/key_share.h"
#include "engine/tls/tls13/messages.h"
#include <arpa/inet.h>

namespace engine::tls::fingerprint {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kExtServerName = 0x0000;
constexpr std::uint16_t kExtAlpn = 0x0010;
constexpr std::uint16_t kExtPskModes = 0x002d;
constexpr std::size_t kMaxRecordPayload = 16384;  // 2^14: the hello goes in one record

// Appends big-endian fields; length-prefixed blocks get their length once their body is written.
// A block longer than its prefix can express sets overflow() instead of writing a wrong length.
class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void Append(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Append(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  // Writes a `width`-byte length (1, 2 or 3), then what `body` writes.
  template <typename F>
  void Block(int width, F&& body) {
    const std::size_t mark = out_.size();
    out_.insert(out_.end(), static_cast<std::size_t>(width), 0);
    body();
    const std::size_t n = out_.size() - mark - static_cast<std::size_t>(width);
    if (n >= (std::size_t{1} << (8 * width))) overflow_ = true;
    for (int i = 0; i < width; ++i) {
      out_[mark + static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(n >> (8 * (width - 1 - i)));
    }
  }

  std::size_t size() const { return out_.size(); }
  bool overflow() const { return overflow_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
  bool overflow_ = false;
};

// Fresh GREASE values, one per use (RFC 8701); the group value is shared by supported_groups and
// the GREASE key share.
struct Grease {
  std::uint16_t cipher, group, version, signature, first_extension, last_extension;
};

Grease DrawGrease(internal::Rng& rng) {
  Grease g{rng.Grease(), rng.Grease(), rng.Grease(), rng.Grease(), rng.Grease(), rng.Grease()};
  // Two extensions of one type would make the hello invalid.
  if (g.last_extension == g.first_extension) g.last_extension ^= 0x1010;
  return g;
}

std::uint16_t Fill(std::uint16_t v, std::uint16_t grease) { return v == kGrease ? grease : v; }

std::vector<std::uint16_t> WithoutPlaceholder(const std::vector<std::uint16_t>& v) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t x : v) {
    if (x != kGrease) out.push_back(x);
  }
  return out;
}

bool IsIpLiteral(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The SNI host name, or nullopt when none is sent.
base::Result<std::optional<std::string>> SniHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || IsIpLiteral(name)) return std::optional<std::string>();
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (!printable || name.size() > 253) {
    return base::Error(ErrBadServerName, "invalid TLS server name " + base::Quote(name));
  }
  return std::optional<std::string>(std::string(name));
}

// The extension order for one connection: with permutation, every extension except GREASE,
// padding and pre_shared_key trades places at random; those keep their positions.
std::vector<std::uint16_t> ExtensionOrder(const Profile& p, internal::Rng& rng) {
  std::vector<std::uint16_t> order = p.extensions;
  if (!p.permute_extensions) return order;
  auto fixed = [](std::uint16_t t) {
    return t == kGrease || t == kExtPadding || t == kExtPreSharedKey;
  };
  std::vector<std::uint16_t> movable;
  for (std::uint16_t t : order) {
    if (!fixed(t)) movable.push_back(t);
  }
  rng.Shuffle(movable);
  std::size_t next = 0;
  for (std::uint16_t& t : order) {
    if (!fixed(t)) t = movable[next++];
  }
  return order;
}

// Everything an extension body may draw on.
struct HelloState {
  const Profile& profile;
  const Grease& grease;
  const std::optional<std::string>& host_name;
  const std::vector<std::string>& alpn;
  const std::vector<std::optional<tls13::KeyShare>>& shares;  // parallel to profile.key_shares
  const Bytes& ech;
};

void WriteProtocolList(Writer& w, const std::vector<std::string>& protocols) {
  w.Block(2, [&] {
    for (const std::string& p : protocols) w.Block(1, [&] { w.Append(p); });
  });
}

void WriteU16List(Writer& w, int width, const std::vector<std::uint16_t>& values,
                  std::uint16_t grease) {
  w.Block(width, [&] {
    for (std::uint16_t v : values) w.U16(Fill(v, grease));
  });
}

base::Result<Bytes> ExtensionBody(std::uint16_t type, const HelloState& s) {
  Writer w;
  switch (type) {
    case kExtServerName:  // server_name: one host_name entry
      w.Block(2, [&] {
        w.U8(0);
        w.Block(2, [&] { w.Append(*s.host_name); });
      });
      break;
    case 0x0017:  // extended_master_secret
    case 0x0023:  // session_ticket, empty: no ticket to resume with
    case 0x0012:  // signed_certificate_timestamp
      break;
    case 0xff01:  // renegotiation_info: empty renegotiated_connection
      w.U8(0);
      break;
    case 0x000a:  // supported_groups
      WriteU16List(w, 2, s.profile.supported_groups, s.grease.group);
      break;
    case 0x000b:  // ec_point_formats: uncompressed
      w.Append(Bytes{0x01, 0x00});
      break;
    case kExtAlpn:
      WriteProtocolList(w, s.alpn);
      break;
    case 0x0005:  // status_request: OCSP, no responder ids, no extensions
      w.Append(Bytes{0x01, 0x00, 0x00, 0x00, 0x00});
      break;
    case 0x000d:  // signature_algorithms
      WriteU16List(w, 2, s.profile.signature_algorithms, s.grease.signature);
      break;
    case 0x0033:  // key_share
      w.Block(2, [&] {
        for (std::size_t i = 0; i < s.profile.key_shares.size(); ++i) {
          if (s.profile.key_shares[i] == kGrease) {
            w.U16(s.grease.group);
            w.Block(2, [&] { w.U8(0); });
          } else {
            w.U16(s.profile.key_shares[i]);
            w.Block(2, [&] { w.Append(s.shares[i]->public_bytes()); });
          }
        }
      });
      break;
    case 0x002d:  // psk_key_exchange_modes: psk_dhe_ke
      w.Append(Bytes{0x01, 0x01});
      break;
    case 0x002b:  // supported_versions
      WriteU16List(w, 1, s.profile.supported_versions, s.grease.version);
      break;
    case 0x001b:  // compress_certificate
      WriteU16List(w, 1, s.profile.certificate_compression, 0);
      break;
    case 0x44cd:  // application_settings, new and old code points
    case 0x4469:
      WriteProtocolList(w, s.profile.alps);
      break;
    case kExtEch:
      w.Append(s.ech);
      break;
    case 0x001c:  // record_size_limit: 2^14 + 1
      w.U16(0x4001);
      break;
    case 0x0022:  // delegated_credentials
      WriteU16List(w, 2, s.profile.delegated_credentials, 0);
      break;
    case 0xca34:  // trust_anchors
      w.Append(s.profile.trust_anchors);
      break;
    default:
      return base::Error::Msg("fingerprint " + s.profile.name + ": extension " + base::HexU16(type) +
                              " has no known body");
  }
  return w.Take();
}

// The GREASE form of encrypted_client_hello: an outer hello for a made-up config, with a real
// X25519 public key as `enc` and a random payload.
base::Result<Bytes> GreaseEch(const Profile& p, const tls13::KeyShare& enc, internal::Rng& rng) {
  if (p.ech_payload_sizes.empty()) {
    return base::Error::Msg("fingerprint " + p.name + ": no GREASE ECH payload size");
  }
  Bytes payload(p.ech_payload_sizes[rng.Below(p.ech_payload_sizes.size())]);
  rng.Fill(payload);
  Writer w;
  w.U8(0);        // ECHClientHelloType outer
  w.U16(0x0001);  // KDF: HKDF-SHA256
  // AEAD: AES-128-GCM unless the profile draws from a list of its own.
  w.U16(p.ech_aeads.empty() ? std::uint16_t{0x0001} : p.ech_aeads[rng.Below(p.ech_aeads.size())]);
  w.U8(rng.Byte());  // config_id
  w.Block(2, [&] { w.Append(enc.public_bytes()); });
  w.Block(2, [&] { w.Append(payload); });
  return w.Take();
}

struct Entry {
  std::uint16_t type;
  Bytes body;
};

Writer Serialize(std::span<const std::uint8_t> random, std::span<const std::uint8_t> session_id,
                 const std::vector<std::uint16_t>& ciphers, std::uint16_t cipher_grease,
                 const std::vector<Entry>& extensions) {
  Writer w;
  w.U8(0x01);  // handshake type: client_hello
  w.Block(3, [&] {
    w.U16(0x0303);  // legacy_version
    w.Append(random);
    w.Block(1, [&] { w.Append(session_id); });
    WriteU16List(w, 2, ciphers, cipher_grease);
    w.Append(Bytes{0x01, 0x00});  // compression_methods: null only
    w.Block(2, [&] {
      for (const Entry& e : extensions) {
        w.U16(e.type);
        w.Block(2, [&] { w.Append(e.body); });
      }
    });
  });
  return w;
}

}  // namespace

base::Result<tls13::OfferedHello> BuildHello(const Profile& profile, const HelloParams& params) {
  if (!profile.SupportsTls13()) return base::Error(ErrNoTls13);
  base::Result<std::optional<std::string>> host_name = SniHostName(params.server_name);
  if (!host_name) return host_name.error();

  const std::vector<std::uint16_t>& listed = profile.extensions;
  const bool has_alpn = std::find(listed.begin(), listed.end(), kExtAlpn) != listed.end();
  std::vector<std::string> alpn;
  if (has_alpn) alpn = params.alpn_override.empty() ? profile.alpn : params.alpn_override;
  for (const std::string& a : alpn) {
    if (a.empty() || a.size() > 255) {
      return base::Error(ErrBadAlpn, "invalid ALPN protocol name " + base::Quote(a));
    }
  }

  internal::Rng rng;
  const Grease grease = DrawGrease(rng);

  base::Result<HelloKeys> keys = KeyStock::Global().Take(profile);
  if (!keys) return keys.error();
  std::vector<std::optional<tls13::KeyShare>>& shares = keys->shares;

  Bytes ech;
  if (keys->ech) {
    base::Result<Bytes> body = GreaseEch(profile, *keys->ech, rng);
    if (!body) return body.error();
    ech = std::move(*body);
  }

  const HelloState state{profile, grease, *host_name, alpn, shares, ech};
  std::vector<Entry> extensions;
  std::optional<std::size_t> padding_at;
  int grease_seen = 0;
  for (std::uint16_t type : ExtensionOrder(profile, rng)) {
    if (type == kGrease) {
      // The leading GREASE extension is empty, the trailing one holds a single zero byte.
      if (grease_seen++ == 0) {
        extensions.push_back({grease.first_extension, {}});
      } else {
        extensions.push_back({grease.last_extension, {0x00}});
      }
      continue;
    }
    if (type == kExtPadding) {
      padding_at = extensions.size();
      continue;
    }
    if (type == kExtServerName && !*host_name) continue;
    base::Result<Bytes> body = ExtensionBody(type, state);
    if (!body) return body.error();
    extensions.push_back({type, std::move(*body)});
  }
  // Resumption: pre_shared_key goes last (RFC 8446 4.2.11), after padding as well; the padding
  // below counts it, as the browsers' libraries do.
  const tls13::CipherSuite* psk_suite =
      params.resume != nullptr ? tls13::FindCipherSuite(params.resume->cipher_suite) : nullptr;
  const bool resume = psk_suite != nullptr && !params.resume->Expired(params.now) &&
                      std::find(listed.begin(), listed.end(), kExtPskModes) != listed.end();
  if (resume) {
    Writer w;
    w.Block(2, [&] {  // identities
      w.Block(2, [&] { w.Append(params.resume->ticket); });
      const std::uint32_t age = params.resume->ObfuscatedAge(params.now);
      w.U16(static_cast<std::uint16_t>(age >> 16));
      w.U16(static_cast<std::uint16_t>(age));
    });
    w.Block(2, [&] {  // binders: one, zero until the handshake computes it
      w.Block(1, [&] { w.Append(Bytes(psk_suite->hash_size, 0)); });
    });
    extensions.push_back({tls13::kExtPreSharedKey, w.Take()});
  }

  std::uint8_t random[32], session_id[32];
  rng.Fill(random);
  rng.Fill(session_id);
  Writer hello = Serialize(random, session_id, profile.cipher_suites, grease.cipher, extensions);

  // Padding rule: a hello of 256..511 bytes is padded to 512, with at least one padding byte.
  if (const std::size_t length = hello.size(); padding_at && length > 255 && length < 512) {
    const std::size_t pad = 512 - length >= 5 ? 512 - length - 4 : 1;
    extensions.insert(extensions.begin() + static_cast<std::ptrdiff_t>(*padding_at),
                      Entry{kExtPadding, Bytes(pad, 0)});
    hello = Serialize(random, session_id, profile.cipher_suites, grease.cipher, extensions);
  }

  if (rng.failed()) return base::Error::Msg("build ClientHello: random generator failed");
  if (hello.overflow()) return base::Error(ErrHelloTooLarge);
  tls13::OfferedHello out;
  out.message = hello.Take();
  if (out.message.size() > kMaxRecordPayload) return base::Error(ErrHelloTooLarge);

  for (std::optional<tls13::KeyShare>& s : shares) {
    if (s) out.key_shares.push_back(std::move(*s));
  }
  out.cipher_suites = WithoutPlaceholder(profile.cipher_suites);
  out.signature_algorithms = WithoutPlaceholder(profile.signature_algorithms);
  out.alpn = std::move(alpn);
  if (resume) out.psk = tls13::OfferedHello::Psk{params.resume->cipher_suite, params.resume->psk};
  return out;
}

}  // namespace engine::tls::fingerprint
