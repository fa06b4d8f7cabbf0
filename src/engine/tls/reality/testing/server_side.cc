/*
 * Plays the server half of REALITY for tests. It finds the client's X25519 share in a raw
 * ClientHello, agrees a secret with the server's private key, derives the auth key and opens the
 * AES-256-GCM sealed session id. It then checks the short id inside against an accepted list.
 * Reader walks the hello's length-prefixed fields without copying and fails on any short read.
 * With the small DER writers here, MakeGenuineCertificate builds the certificate for a hello that
 * opens: an Ed25519 key whose signature field carries an HMAC-SHA512 of that key under the auth
 * key.
 */
#include "engine/tls/reality/testing/server_side.h"

#include <algorithm>
#include <vector>

#include <openssl/crypto.h>

#include "base/scope_exit.h"
#include "engine/tls/reality/crypto_internal.h"

namespace engine::tls::reality {
namespace {

constexpr std::uint16_t kExtKeyShare = 0x0033;
constexpr std::uint16_t kGroupX25519 = 0x001d;
constexpr std::uint16_t kGroupX25519MlKem768 = 0x11ec;
// The hybrid share is a 1184-byte part followed by the 32 X25519 bytes, 1216 bytes in all; only
// shares of exactly this size are read.
constexpr std::size_t kHybridShareSize = 1184 + 32;

// Reads big-endian integers and length-prefixed fields off the front of a span.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  // Each read either consumes its bytes and returns true, or leaves the span untouched and returns
  // false, so callers chain reads with || and stop at the first short one.
  bool Skip(std::size_t n) {
    if (in_.size() < n) return false;
    in_ = in_.subspan(n);
    return true;
  }
  bool U8(std::size_t& v) {
    if (in_.empty()) return false;
    v = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  bool U16(std::size_t& v) {
    if (in_.size() < 2) return false;
    v = std::size_t{in_[0]} << 8 | in_[1];
    in_ = in_.subspan(2);
    return true;
  }
  bool Take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (in_.size() < n) return false;
    out = in_.first(n);
    in_ = in_.subspan(n);
    return true;
  }
  bool empty() const { return in_.empty(); }

 private:
  std::span<const std::uint8_t> in_;
};

// Every parse and authentication failure here carries ErrNotAuthentic, so callers can treat any of
// them as a hello that was not sealed for this server.
base::Error NotAuthentic(std::string why) {
  return base::Error(ErrNotAuthentic, "reality: client hello is not authentic: " + std::move(why));
}

// DER writing: tag, definite length, content.
void PutTlv(std::vector<std::uint8_t>& out, std::uint8_t tag,
            std::span<const std::uint8_t> content) {
  // Short form below 0x80, else 0x81 plus one byte or 0x82 plus two. A 65-byte signature bit
  // string gets length 0x41; a 200-byte body gets 0x81 0xC8.
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
}

std::vector<std::uint8_t> Tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> out;
  PutTlv(out, tag, content);
  return out;
}

std::vector<std::uint8_t> Concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Parses only as much of the ClientHello as it needs and refuses anything whose lengths disagree.
// The share returned follows the client's seal order: a stand-alone X25519 share first, else the
// X25519 half of the hybrid.
base::Result<std::array<std::uint8_t, 32>> FindClientX25519Share(
    std::span<const std::uint8_t> message) {
  Reader r(message);
  std::size_t type = 0, len_hi = 0, len_lo = 0, sid_len = 0, n = 0;
  if (!r.U8(type) || type != 0x01 || !r.U8(len_hi) || !r.U16(len_lo)) {
    return NotAuthentic("not a ClientHello");
  }
  // Reaching here means four bytes were read, so message.size() - 4 cannot wrap. The 24-bit
  // handshake length must cover exactly the rest, with nothing trailing.
  if ((len_hi << 16 | len_lo) != message.size() - 4) return NotAuthentic("length mismatch");
  // Skips legacy version and random. The session id must be exactly kSessionIdSize long, because
  // that is the field that gets sealed.
  if (!r.Skip(2 + 32) || !r.U8(sid_len) || sid_len != kSessionIdSize || !r.Skip(sid_len)) {
    return NotAuthentic("session id is not 32 bytes");
  }
  std::span<const std::uint8_t> exts;
  // Cipher suites (16-bit length), compression methods (8-bit length), then the extensions block,
  // which must end the message exactly.
  if (!r.U16(n) || !r.Skip(n) || !r.U8(n) || !r.Skip(n) || !r.U16(n) || !r.Take(n, exts) ||
      !r.empty()) {
    return NotAuthentic("malformed ClientHello");
  }
  std::span<const std::uint8_t> plain, hybrid;
  Reader e(exts);
  while (!e.empty()) {
    std::size_t ext_type = 0, ext_len = 0;
    std::span<const std::uint8_t> body;
    if (!e.U16(ext_type) || !e.U16(ext_len) || !e.Take(ext_len, body)) {
      return NotAuthentic("malformed extensions");
    }
    // Other extensions are skipped. A second key_share extension is also read, but shares already
    // found keep their place.
    if (ext_type != kExtKeyShare) continue;
    Reader k(body);
    std::span<const std::uint8_t> list;
    if (!k.U16(n) || !k.Take(n, list) || !k.empty()) return NotAuthentic("malformed key_share");
    Reader l(list);
    while (!l.empty()) {
      std::size_t group = 0, data_len = 0;
      std::span<const std::uint8_t> data;
      if (!l.U16(group) || !l.U16(data_len) || !l.Take(data_len, data)) {
        return NotAuthentic("malformed key_share");
      }
      // Only the first well-sized share of each kind counts; a share of a matching group with the
      // wrong length is ignored rather than treated as an error.
      if (group == kGroupX25519 && data.size() == 32 && plain.empty()) plain = data;
      if (group == kGroupX25519MlKem768 && data.size() == kHybridShareSize && hybrid.empty()) {
        // The X25519 half is the last 32 bytes of the hybrid share.
        hybrid = data.last(32);
      }
    }
  }
  std::span<const std::uint8_t> chosen = plain.empty() ? hybrid : plain;
  if (chosen.empty()) return NotAuthentic("no X25519 key share");
  std::array<std::uint8_t, 32> out{};
  std::copy(chosen.begin(), chosen.end(), out.begin());
  return out;
}

// Returns the auth key, the decrypted plaintext and its fields only after the GCM tag checks and
// the short id is on the list. Cipher setup errors are ErrCryptoFailure; all the rest are
// ErrNotAuthentic.
base::Result<OpenedSessionId> OpenSessionId(std::span<const std::uint8_t> message,
                                            std::span<const std::uint8_t, 32> server_private_key,
                                            std::span<const ShortId> accepted_short_ids) {
  base::Result<std::array<std::uint8_t, 32>> peer = FindClientX25519Share(message);
  if (!peer) return peer.error();
  base::Result<std::array<std::uint8_t, 32>> shared =
      internal::X25519(server_private_key, std::span<const std::uint8_t, 32>(*peer));
  if (!shared) return shared.error();
  // The shared secret is wiped on every return path after this point, once the auth key has been
  // derived from it.
  base::ScopeExit wipe([&shared] { OPENSSL_cleanse(shared->data(), shared->size()); });
  // Random starts after the 4-byte handshake header and the 2-byte version. Its first 20 bytes
  // salt the auth key and its last 12 are the GCM nonce.
  const std::span<const std::uint8_t> random = message.subspan(6, 32);
  OpenedSessionId opened;
  {
    base::Result<AuthKey> key =
        internal::DeriveAuthKey(std::span<const std::uint8_t, 32>(*shared), random.first(20));
    if (!key) return key.error();
    opened.auth_key = *key;
  }
  // The additional data is the whole hello with the session id zeroed, as it was when the client
  // sealed it, so any change elsewhere in the hello fails the tag.
  std::vector<std::uint8_t> aad(message.begin(), message.end());
  std::fill_n(aad.begin() + kSessionIdOffset, kSessionIdSize, 0);
  const std::span<const std::uint8_t> sealed = message.subspan(kSessionIdOffset, kSessionIdSize);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  base::ScopeExit free_ctx([ctx] { EVP_CIPHER_CTX_free(ctx); });
  std::array<std::uint8_t, 16> tag{};
  // The 32 sealed bytes are 16 of ciphertext followed by the 16-byte tag.
  std::copy(sealed.begin() + 16, sealed.end(), tag.begin());
  int len = 0;
  int tail = 0;
  if (ctx == nullptr ||
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, opened.auth_key.bytes.data(), random.data() + 20) !=
          1 ||
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx, opened.plaintext.data(), &len, sealed.data(), 16) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) {
    return base::Error(ErrCryptoFailure, "reality: opening the session id failed");
  }
  // Only this final step checks the tag, so a failure here means the hello was not sealed under
  // this auth key, not that the library failed.
  if (EVP_DecryptFinal_ex(ctx, opened.plaintext.data() + len, &tail) != 1) {
    return NotAuthentic("session id does not open with this key");
  }
  const auto& p = opened.plaintext;
  // Plaintext layout: three version bytes, one byte not read here, a big-endian unix time in bytes
  // 4 to 7, and the short id in the rest.
  opened.version = {p[0], p[1], p[2]};
  opened.unix_time =
      std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
  std::copy(p.begin() + 8, p.end(), opened.short_id.begin());
  // The short id is checked only after decryption, so an authentic hello with an unlisted id is
  // still refused.
  if (std::find(accepted_short_ids.begin(), accepted_short_ids.end(), opened.short_id) ==
      accepted_short_ids.end()) {
    return NotAuthentic("unknown short id");
  }
  return opened;
}

base::Result<PublicKey> X25519PublicKeyOf(std::span<const std::uint8_t, 32> private_key) {
  // The raw 32 private bytes go to OpenSSL, which derives the public half; a returned length other
  // than 32 is treated as failure.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  PublicKey out{};
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != 32) {
    return base::Error(ErrCryptoFailure, "reality: x25519 public key failed");
  }
  return out;
}

base::Result<GenuineCertificate> MakeGenuineCertificate(const AuthKey& auth_key) {
  GenuineCertificate cert;
  // A new Ed25519 key is made for every certificate; only the HMAC ties it to the auth key.
  cert.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (!cert.key || EVP_PKEY_get_raw_public_key(cert.key.get(), pub.data(), &len) != 1 ||
      len != pub.size()) {
    return base::Error(ErrCryptoFailure, "reality: ed25519 key generation failed");
  }
  base::Result<std::array<std::uint8_t, 64>> mac = internal::HmacSha512(auth_key, pub);
  if (!mac) return mac.error();

  static constexpr std::uint8_t kVersion3[] = {0x02, 0x01, 0x02};  // INTEGER 2 = v3
  static constexpr std::uint8_t kSerialZero[] = {0x02, 0x01, 0x00};
  // kEd25519Alg is used three times: as the tbs signature algorithm, inside the key info and as
  // the outer signature algorithm.
  static constexpr std::uint8_t kEd25519Alg[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};
  static constexpr std::uint8_t kEmptyName[] = {0x30, 0x00};
  static constexpr std::string_view kYear1 = "00010101000000Z";  // GeneralizedTime
  const std::span<const std::uint8_t> year1(reinterpret_cast<const std::uint8_t*>(kYear1.data()),
                                            kYear1.size());
  // Not-before and not-after are both year 1, and issuer and subject are both the empty name.
  const std::vector<std::uint8_t> time = Tlv(0x18, year1);
  const std::vector<std::uint8_t> validity = Tlv(0x30, Concat({time, time}));
  // BIT STRING content starts with the count of unused bits, zero here, before the 32 key bytes.
  std::vector<std::uint8_t> key_bits = {0x00};
  key_bits.insert(key_bits.end(), pub.begin(), pub.end());
  const std::vector<std::uint8_t> spki = Tlv(0x30, Concat({kEd25519Alg, Tlv(0x03, key_bits)}));
  const std::vector<std::uint8_t> tbs =
      Tlv(0x30, Concat({Tlv(0xa0, kVersion3), kSerialZero, kEd25519Alg, kEmptyName, validity,
                        kEmptyName, spki}));
  // The signature bit string holds the 64-byte HMAC rather than an Ed25519 signature, giving 65
  // bytes of content.
  std::vector<std::uint8_t> sig = {0x00};
  sig.insert(sig.end(), mac->begin(), mac->end());
  cert.der = Tlv(0x30, Concat({tbs, kEd25519Alg, Tlv(0x03, sig)}));
  return cert;
}

}  // namespace engine::tls::reality
