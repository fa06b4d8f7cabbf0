/*
 * Builds TLS 1.3 secrets from HMAC over the suite's hash, through OpenSSL. Hmac uses a cached,
 * unkeyed HMAC context per hash (SHA-256 and SHA-384) and falls back to one-shot HMAC() for any
 * other digest. Extract and HkdfExpandLabel are built on Hmac, and KeySchedule chains them: an
 * optional SetPsk, then SetHandshakeSecret, SetMasterSecret and ResumptionMasterSecret, each
 * wiping the secret the next step no longer needs. SetMasterSecret reads the handshake secret that
 * SetHandshakeSecret stored, so the calls must come in that order. Transcript keeps handshake
 * messages in a buffer until the suite is known, then feeds them to a digest context and hashes
 * copies of it.
 */
#include "engine/tls/tls13/key_schedule.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

namespace engine::tls13 {
namespace {

using base::Error;
using base::Result;

// Sizes the HMAC input block in HkdfExpandLabel, so that T(i-1) of any OpenSSL digest fits in
// front of the info.
constexpr std::size_t kMaxHash = EVP_MAX_MD_SIZE;

// Drops the OpenSSL error queue, so its entries are not left behind on this thread; the returned
// error carries only `what`.
Error CryptoError(std::string_view what) {
  ERR_clear_error();
  return Error::Msg("tls: " + std::string(what) + " failed");
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An unkeyed HMAC context for `digest`, or null. Made once per hash and copied for each MAC: the
// one-shot HMAC() looks the MAC and the digest up by name on every call, which costs more than a
// MAC over a few dozen bytes.
EVP_MAC_CTX* NewHmacTemplate(const char* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // A failed fetch leaves ctx null, which the check below turns into a null result.
  MacCtxPtr ctx(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
  EVP_MAC_free(mac);  // the context holds its own reference
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // Any failure yields null, which sends HmacTemplate's callers down the HMAC() path.
  if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // Ownership passes to the static holders in HmacTemplate, which never free it.
  return ctx.release();
}

// The template for the suites' hashes (read only, so shared by all threads); null for another
// hash, which then goes through HMAC().
const EVP_MAC_CTX* HmacTemplate(const EVP_MD* md) {
  // Function-local statics are initialised once, even with concurrent first calls. A null template
  // stays null for the life of the process, and every MAC with that hash then takes the HMAC()
  // path.
  static const EVP_MAC_CTX* const kSha256 = NewHmacTemplate("SHA256");
  static const EVP_MAC_CTX* const kSha384 = NewHmacTemplate("SHA384");
  // Chooses by digest NID, so any EVP_MD handle for SHA-256 maps to the same template.
  switch (EVP_MD_get_type(md)) {
    case NID_sha256:
      return kSha256;
    case NID_sha384:
      return kSha384;
    default:
      return nullptr;
  }
}

// HMAC-Hash(key, data) into `out` (hash_size bytes).
bool Hmac(const CipherSuite& suite, std::span<const std::uint8_t> key,
          std::span<const std::uint8_t> data, std::uint8_t* out) {
  // A null key would mean "the previous key" to EVP_MAC_init; an empty one must be a real key.
  static constexpr std::uint8_t kEmpty = 0;
  const std::uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  const EVP_MAC_CTX* tmpl = HmacTemplate(suite.md);
  // On this fallback path, a result shorter than hash_size also counts as failure.
  if (tmpl == nullptr) {
    unsigned len = 0;
    return HMAC(suite.md, key_data, static_cast<int>(key.size()), data.data(), data.size(), out,
                &len) != nullptr &&
           len == suite.hash_size;
  }
  // Each MAC works on its own duplicate, so the shared template is never keyed or changed. The
  // duplicate is freed when ctx goes out of scope.
  MacCtxPtr ctx(EVP_MAC_CTX_dup(tmpl));
  std::size_t len = 0;
  // The first failing step ends the chain with false. The output must be exactly hash_size bytes,
  // for example 32 for SHA-256.
  return ctx && EVP_MAC_init(ctx.get(), key_data, key.size(), nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out, &len, suite.hash_size) == 1 && len == suite.hash_size;
}

// HKDF-Extract(salt, ikm) = HMAC-Hash(salt, ikm).
Result<SecretBytes> Extract(const CipherSuite& suite, std::span<const std::uint8_t> salt,
                            std::span<const std::uint8_t> ikm) {
  // The PRK is one hash long: 32 bytes for the SHA-256 suites and 48 for SHA-384.
  SecretBytes prk(suite.hash_size);
  if (!Hmac(suite, salt, ikm, prk.data())) return CryptoError("hkdf extract");
  return prk;
}

}  // namespace

const CipherSuite* FindCipherSuite(std::uint16_t id) {
  // Each entry lists id, hash, AEAD, key size and hash size. For example, 0x1302 pairs a 32-byte
  // AES-256 key with 48-byte SHA-384 output.
  static const CipherSuite kSuites[] = {
      {kTlsAes128GcmSha256, EVP_sha256(), EVP_aes_128_gcm(), 16, 32},
      {kTlsAes256GcmSha384, EVP_sha384(), EVP_aes_256_gcm(), 32, 48},
      {kTlsChacha20Poly1305Sha256, EVP_sha256(), EVP_chacha20_poly1305(), 32, 32},
  };
  for (const CipherSuite& s : kSuites) {
    if (s.id == id) return &s;
  }
  // An unknown id gives null, and callers must check it before dereferencing.
  return nullptr;
}

Result<SecretBytes> HkdfExpandLabel(const CipherSuite& suite, std::span<const std::uint8_t> secret,
                                    std::string_view label, std::span<const std::uint8_t> context,
                                    std::size_t length) {
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  static constexpr std::string_view kPrefix = "tls13 ";
  // The label with its prefix must fit one length byte (at most 249 label bytes), and so must the
  // context. The output may take at most 255 blocks, so the counter byte never wraps: with SHA-256
  // that is 8160 bytes.
  if (label.size() + kPrefix.size() > 255 || context.size() > 255 ||
      length > 255 * suite.hash_size) {
    return Error::Msg("tls: hkdf label too long");
  }
  // Sized for the longest label and context that the check above admits.
  std::array<std::uint8_t, 2 + 1 + 255 + 1 + 255 + 1> info;
  std::size_t n = 0;
  // The output length is written big-endian: 32 becomes 0x00 0x20.
  info[n++] = static_cast<std::uint8_t>(length >> 8);
  info[n++] = static_cast<std::uint8_t>(length);
  info[n++] = static_cast<std::uint8_t>(kPrefix.size() + label.size());
  std::memcpy(info.data() + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<std::uint8_t>(context.size());
  if (!context.empty()) std::memcpy(info.data() + n, context.data(), context.size());
  n += context.size();

  // HKDF-Expand: T(i) = HMAC(secret, T(i-1) || info || i), input built in one buffer.
  SecretBytes out(length);
  // Laid out as [T(i-1)][info][i]. T(i-1) takes the first t_len bytes, which is none in round one.
  SecretBytes block(kMaxHash + info.size() + 1);
  std::size_t t_len = 0;
  for (std::size_t done = 0, i = 1; done < length; ++i) {
    // Copied again each round because round one places info at offset 0, where T(1) then
    // overwrites it, and from round two on info must sit after T.
    std::memmove(block.data() + t_len, info.data(), n);
    block.data()[t_len + n] = static_cast<std::uint8_t>(i);
    // HMAC writes T(i) over the start of the block, so it becomes the prefix for the next round.
    if (!Hmac(suite, secret, std::span(block.data(), t_len + n + 1), block.data())) {
      return CryptoError("hkdf expand");
    }
    const std::size_t got = suite.hash_size;
    t_len = got;
    // With length 40 and SHA-256, round one takes 32 bytes and round two takes 8. With length 0
    // the loop never runs and the output is empty.
    const std::size_t take = std::min<std::size_t>(got, length - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  return out;
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

Result<void> Transcript::Start(const CipherSuite& suite) {
  // A second Start throws away the running hash and begins again from nothing, because the first
  // successful call emptied pending_.
  EVP_MD_CTX_free(ctx_);
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, suite.md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx_, pending_.data(), pending_.size()) != 1) {
    return CryptoError("transcript hash");
  }
  // The buffer is emptied only on success; on failure the buffered messages remain.
  pending_ = {};
  return {};
}

Result<void> Transcript::Add(std::span<const std::uint8_t> message) {
  if (ctx_ == nullptr) {
    pending_.insert(pending_.end(), message.begin(), message.end());
    return {};
  }
  if (EVP_DigestUpdate(ctx_, message.data(), message.size()) != 1) {
    return CryptoError("transcript hash");
  }
  return {};
}

// Finalises a copy, so ctx_ keeps taking messages and the hash can be read again at later points
// of the handshake.
Result<std::vector<std::uint8_t>> Transcript::Hash() const {
  if (ctx_ == nullptr) return Error::Msg("tls: transcript hash before the cipher suite is known");
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  // Allocated at the largest digest size and trimmed to the real length below.
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 &&
                  EVP_DigestFinal_ex(copy, out.data(), &len) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) return CryptoError("transcript hash");
  out.resize(len);
  return out;
}

Result<SecretBytes> KeySchedule::DeriveSecret(std::span<const std::uint8_t> secret,
                                              std::string_view label,
                                              std::span<const std::uint8_t> hash) const {
  // Derive-Secret is HKDF-Expand-Label with the transcript hash as context, and its output is one
  // hash long.
  return HkdfExpandLabel(*suite_, secret, label, hash, suite_->hash_size);
}

Result<SecretBytes> KeySchedule::DeriveSecretOfNothing(std::span<const std::uint8_t> secret,
                                                      std::string_view label) const {
  // The hash of zero bytes is recomputed on every call with the suite's digest.
  std::array<std::uint8_t, kMaxHash> empty_hash{};
  unsigned empty_len = 0;
  if (EVP_Digest(nullptr, 0, empty_hash.data(), &empty_len, suite_->md, nullptr) != 1) {
    return CryptoError("hash");
  }
  return DeriveSecret(secret, label, std::span(empty_hash.data(), empty_len));
}

Result<void> KeySchedule::SetHandshakeSecret(std::span<const std::uint8_t> ecdhe,
                                             std::span<const std::uint8_t> hello_hash) {
  // A hash_size string of zero bytes serves as both salt and input when no PSK was set.
  const SecretBytes zeros(suite_->hash_size);
  // Without a PSK the early secret is HKDF-Extract(0, 0).
  Result<SecretBytes> early = early_secret_.size() != 0 ? Result<SecretBytes>(early_secret_)
                                                         : Extract(*suite_, zeros, zeros);
  if (!early) return early.error();
  // The early secret is wiped once used, so a later call would take the no-PSK path.
  early_secret_.Clear();
  Result<SecretBytes> derived = DeriveSecretOfNothing(*early, "derived");
  if (!derived) return derived.error();
  Result<SecretBytes> hs = Extract(*suite_, *derived, ecdhe);
  if (!hs) return hs.error();
  // Both traffic secrets use the same hello_hash. The fields are assigned only after every step
  // succeeds, so a failure keeps the earlier values.
  Result<SecretBytes> c = DeriveSecret(*hs, "c hs traffic", hello_hash);
  if (!c) return c.error();
  Result<SecretBytes> s = DeriveSecret(*hs, "s hs traffic", hello_hash);
  if (!s) return s.error();
  handshake_secret_ = std::move(*hs);
  client_hs_ = std::move(*c);
  server_hs_ = std::move(*s);
  return {};
}

Result<void> KeySchedule::SetMasterSecret(std::span<const std::uint8_t> finished_hash) {
  // Requires SetHandshakeSecret to have succeeded, because it reads handshake_secret_.
  Result<SecretBytes> derived = DeriveSecretOfNothing(handshake_secret_, "derived");
  if (!derived) return derived.error();
  const SecretBytes zeros(suite_->hash_size);
  Result<SecretBytes> master = Extract(*suite_, *derived, zeros);
  if (!master) return master.error();
  Result<SecretBytes> c = DeriveSecret(*master, "c ap traffic", finished_hash);
  if (!c) return c.error();
  Result<SecretBytes> s = DeriveSecret(*master, "s ap traffic", finished_hash);
  if (!s) return s.error();
  client_ap_ = std::move(*c);
  server_ap_ = std::move(*s);
  master_secret_ = std::move(*master);
  // The handshake secret is wiped only after the application secrets are stored.
  handshake_secret_.Clear();
  return {};
}

Result<void> KeySchedule::SetPsk(std::span<const std::uint8_t> psk) {
  const SecretBytes zeros(suite_->hash_size);
  // The early secret is HKDF-Extract with a zero salt over the PSK.
  Result<SecretBytes> early = Extract(*suite_, zeros, psk);
  if (!early) return early.error();
  early_secret_ = std::move(*early);
  return {};
}

Result<SecretBytes> KeySchedule::PskBinder(
    std::span<const std::uint8_t> truncated_hello_hash) const {
  Result<SecretBytes> binder_key = DeriveSecretOfNothing(early_secret_, "res binder");
  if (!binder_key) return binder_key.error();
  return FinishedMac(*binder_key, truncated_hello_hash);
}

Result<SecretBytes> KeySchedule::ResumptionMasterSecret(
    std::span<const std::uint8_t> client_finished_hash) {
  Result<SecretBytes> res = DeriveSecret(master_secret_, "res master", client_finished_hash);
  // The master secret is wiped even when derivation fails, so this succeeds at most once per
  // schedule.
  master_secret_.Clear();
  return res;
}

Result<SecretBytes> KeySchedule::TicketPsk(const CipherSuite& suite,
                                           std::span<const std::uint8_t> resumption_master,
                                           std::span<const std::uint8_t> nonce) {
  // Static: it needs only the ticket session's suite and its resumption master secret, not a
  // running schedule.
  return HkdfExpandLabel(suite, resumption_master, "resumption", nonce, suite.hash_size);
}

Result<SecretBytes> KeySchedule::FinishedMac(std::span<const std::uint8_t> base_key,
                                             std::span<const std::uint8_t> transcript_hash) const {
  // finished_key is HKDF-Expand-Label(base_key, "finished", "", hash_size), and the MAC is
  // HMAC(finished_key, transcript_hash).
  Result<SecretBytes> key = HkdfExpandLabel(*suite_, base_key, "finished", {}, suite_->hash_size);
  if (!key) return key.error();
  SecretBytes mac(suite_->hash_size);
  if (!Hmac(*suite_, *key, transcript_hash, mac.data())) return CryptoError("finished mac");
  return mac;
}

}  // namespace engine::tls13
