/*
 * Builds TLS 1.3 key_share entries and turns a peer's share into the (EC)DHE secret. OpenSSL
 * performs X25519 and P-256, and the mlkem module performs ML-KEM-768. Generate produces a
 * KeyShare holding an owned EVP_PKEY and its wire bytes. For the hybrid group, Generate first
 * makes an X25519 share, and GenerateHybridReusing then adds an ML-KEM key pair while sharing the
 * same EVP_PKEY by reference count. Agree and X25519Agree validate the peer bytes with PeerKey and
 * then run Derive. AnswerKeyShare is the server mirror: it returns the reply share and a secret
 * with the same layout, ML-KEM secret before ECDH secret.
 */
#include "engine/tls/tls13/key_share.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "engine/tls/mlkem/mlkem.h"

namespace engine::tls13 {
namespace {

namespace mlkem = engine::tls::mlkem;
using base::Error;
using base::Result;

constexpr std::size_t kX25519Size = 32;
constexpr std::size_t kP256PointSize = 65;  // 04 || x || y
// The hybrid client share is the ML-KEM-768 encapsulation key followed by 32 X25519 bytes. The
// server's reply puts the ML-KEM ciphertext first and then its own 32-byte X25519 key.
constexpr std::size_t kHybridClientSize = mlkem::kEncapsulationKeySize + kX25519Size;
constexpr std::size_t kHybridServerSize = mlkem::kCiphertextSize + kX25519Size;

// These deleters let unique_ptr release OpenSSL objects with their own free calls on every early
// return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Takes the oldest queued OpenSSL error for the message, then empties the queue so stale entries
// cannot attach to a later failure. With nothing queued, the reason reads "unknown error".
Error OpenSslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string reason = "unknown error";
  if (e != 0) {
    if (const char* r = ERR_reason_error_string(e)) reason = r;
  }
  return Error::Msg(std::string(what) + ": " + reason);
}

// Every group other than secp256r1 yields an X25519 key, so callers narrow the group to the two EC
// groups first.
Result<PkeyPtr> NewKey(std::uint16_t group) {
  EVP_PKEY* k = group == kGroupSecp256r1 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (k == nullptr) return OpenSslError("tls: generate key");
  return PkeyPtr(k);
}

Result<std::vector<std::uint8_t>> PublicOf(EVP_PKEY* key, std::uint16_t group) {
  // The buffer is sized for the group's exact encoding. Any other reported length counts as
  // failure, so a returned vector is 65 bytes for P-256 and 32 for X25519.
  std::vector<std::uint8_t> out(group == kGroupSecp256r1 ? kP256PointSize : kX25519Size);
  std::size_t len = out.size();
  const int ok = group == kGroupSecp256r1
                     ? EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                       out.data(), out.size(), &len)
                     : EVP_PKEY_get_raw_public_key(key, out.data(), &len);
  if (ok != 1 || len != out.size()) return OpenSslError("tls: public key");
  // Rejects any P-256 encoding not starting with 0x04, matching the uncompressed-only rule that
  // PeerKey enforces on received shares.
  if (group == kGroupSecp256r1 && out[0] != 0x04)
    return Error::Msg("tls: public key not uncompressed");
  return out;
}

// The peer's public key as an OpenSSL key, validated: X25519 by length, P-256 as an uncompressed
// point on the curve.
Result<PkeyPtr> PeerKey(std::uint16_t group, std::span<const std::uint8_t> bytes) {
  if (group == kGroupX25519) {
    if (bytes.size() != kX25519Size) return Error(ErrBadKeyShare);
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size());
    // An OpenSSL refusal here is reported as a bad peer share rather than an internal error, and
    // its queued error is cleared.
    if (k == nullptr) {
      ERR_clear_error();
      return Error(ErrBadKeyShare);
    }
    return PkeyPtr(k);
  }
  // TLS 1.3 allows the uncompressed form only (RFC 8446 4.2.8.2).
  if (bytes.size() != kP256PointSize || bytes[0] != 0x04) return Error(ErrBadKeyShare);
  // P-256 points are imported with fromdata from the group name and encoded point. A public-key
  // check then confirms the point lies on the curve. Any failure after context setup becomes
  // ErrBadKeyShare.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return OpenSslError("tls: peer key");
  // This is a writable array because OSSL_PARAM_construct_utf8_string takes a non-const char*.
  // Passing length 0 lets OpenSSL measure the string.
  char curve[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(bytes.data()), bytes.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) != 1 || k == nullptr) {
    ERR_clear_error();
    return Error(ErrBadKeyShare);
  }
  PkeyPtr key(k);
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return Error(ErrBadKeyShare);
  }
  return key;
}

// ECDH of `mine` with `peer`; 32 bytes for both groups (P-256: the x coordinate).
Result<SecretBytes> Derive(EVP_PKEY* mine, EVP_PKEY* peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
  // Both groups yield 32 bytes: the X25519 output, or P-256's x coordinate. len must come back
  // unchanged, or the share is refused.
  SecretBytes out(32);
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    ERR_clear_error();
    return Error(ErrBadKeyShare);
  }
  // RFC 8446 7.4.2: an all-zero X25519 result means a small-order peer point.
  static constexpr std::uint8_t kZero[32] = {};
  // CRYPTO_memcmp compares in constant time. The check also runs for P-256, so an all-zero x
  // coordinate is rejected there too.
  if (CRYPTO_memcmp(out.data(), kZero, out.size()) == 0) return Error(ErrBadKeyShare);
  return out;
}

}  // namespace

// Only hybrid shares allocate this. Defining it here keeps mlkem.h out of the header.
struct KeyShare::MlKemKey {
  mlkem::DecapsulationKey dk;
};

// Nulling the source key_ means only one destructor frees the EVP_PKEY.
KeyShare::KeyShare(KeyShare&& o) noexcept
    : group_(o.group_),
      key_(std::exchange(o.key_, nullptr)),
      mlkem_(std::move(o.mlkem_)),
      public_(std::move(o.public_)) {}

KeyShare& KeyShare::operator=(KeyShare&& o) noexcept {
  if (this != &o) {
    // Frees the current key before taking the other's. Self-move is skipped because freeing first
    // would release the very key being moved in.
    EVP_PKEY_free(key_);
    group_ = o.group_;
    key_ = std::exchange(o.key_, nullptr);
    mlkem_ = std::move(o.mlkem_);
    public_ = std::move(o.public_);
  }
  return *this;
}

// For a hybrid share, this drops one reference to the X25519 key shared with the standalone share
// it was built from.
KeyShare::~KeyShare() { EVP_PKEY_free(key_); }

Result<KeyShare> KeyShare::Generate(std::uint16_t group) {
  if (group == kGroupX25519MlKem768) {
    // Example: group 0x11ec first makes a plain X25519 share and then wraps it. When x goes out of
    // scope it drops its reference, leaving the hybrid's up_ref'd reference.
    Result<KeyShare> x = Generate(kGroupX25519);
    if (!x) return x.error();
    return GenerateHybridReusing(*x);
  }
  if (group != kGroupX25519 && group != kGroupSecp256r1) return Error(ErrUnsupportedGroup);
  Result<PkeyPtr> key = NewKey(group);
  if (!key) return key.error();
  Result<std::vector<std::uint8_t>> pub = PublicOf(key->get(), group);
  if (!pub) return pub.error();
  KeyShare s;
  s.group_ = group;
  s.key_ = key->release();
  s.public_ = std::move(*pub);
  return s;
}

Result<KeyShare> KeyShare::GenerateHybridReusing(const KeyShare& x25519) {
  // A P-256 share, a hybrid share or a moved-from share (null key_) is refused.
  if (x25519.group_ != kGroupX25519 || x25519.key_ == nullptr) {
    return Error::Msg("tls: a hybrid share reuses an X25519 share only");
  }
  Result<mlkem::KeyPair> kp = mlkem::KeyGen();
  if (!kp) return kp.error();
  // The reference is taken before storing the pointer, so both KeyShares own one and each
  // destructor frees independently. On failure nothing has been stored.
  if (EVP_PKEY_up_ref(x25519.key_) != 1) return OpenSslError("tls: share key");
  KeyShare s;
  s.group_ = kGroupX25519MlKem768;
  s.key_ = x25519.key_;
  s.mlkem_ = std::make_unique<MlKemKey>();
  s.mlkem_->dk = kp->decapsulation_key;
  s.public_.reserve(kHybridClientSize);
  // public_ becomes the encapsulation key followed by the X25519 public bytes, kHybridClientSize
  // bytes in total.
  s.public_.assign(kp->encapsulation_key.begin(), kp->encapsulation_key.end());
  s.public_.insert(s.public_.end(), x25519.public_.begin(), x25519.public_.end());
  return s;
}

Result<SecretBytes> KeyShare::Agree(std::span<const std::uint8_t> server_share) const {
  if (key_ == nullptr) return Error::Msg("tls: empty key share");
  if (group_ != kGroupX25519MlKem768) {
    Result<PkeyPtr> peer = PeerKey(group_, server_share);
    if (!peer) return peer.error();
    return Derive(key_, peer->get());
  }
  // Example: the hybrid reply must be exactly kCiphertextSize + 32 bytes. The leading part is the
  // ML-KEM ciphertext and the last 32 bytes are the server's X25519 key.
  if (server_share.size() != kHybridServerSize) return Error(ErrBadKeyShare);
  Result<PkeyPtr> peer = PeerKey(kGroupX25519, server_share.subspan(mlkem::kCiphertextSize));
  if (!peer) return peer.error();
  // ECDH runs before decapsulation, so a bad X25519 key fails without using the ML-KEM key.
  Result<SecretBytes> ecdh = Derive(key_, peer->get());
  if (!ecdh) return ecdh.error();
  Result<mlkem::SharedSecret> kem =
      mlkem::Decaps(mlkem_->dk.bytes, server_share.first(mlkem::kCiphertextSize));
  // Any decapsulation failure becomes ErrBadKeyShare, and the mlkem error detail is dropped.
  if (!kem) return Error(ErrBadKeyShare);
  // ML-KEM first, then X25519.
  SecretBytes out(kem->bytes.size() + ecdh->size());
  // The layout is KEM bytes then ECDH bytes, the order AnswerKeyShare writes, so both ends feed
  // identical input to the key schedule.
  std::memcpy(out.data(), kem->bytes.data(), kem->bytes.size());
  std::memcpy(out.data() + kem->bytes.size(), ecdh->data(), ecdh->size());
  return out;
}

Result<std::array<std::uint8_t, 32>> KeyShare::X25519Agree(
    std::span<const std::uint8_t, 32> peer) const {
  // Both X25519 and hybrid shares keep an X25519 key in key_, so only P-256 shares and empty
  // shares are refused.
  if (key_ == nullptr || group_ == kGroupSecp256r1) {
    return Error::Msg("tls: key share has no X25519 key");
  }
  Result<PkeyPtr> peer_key = PeerKey(kGroupX25519, peer);
  if (!peer_key) return peer_key.error();
  Result<SecretBytes> s = Derive(key_, peer_key->get());
  if (!s) return s.error();
  std::array<std::uint8_t, 32> out;
  // Derive yields exactly 32 bytes on success, so this copy fills the array.
  std::memcpy(out.data(), s->data(), out.size());
  return out;
}

Result<AnsweredShare> AnswerKeyShare(std::uint16_t group,
                                     std::span<const std::uint8_t> client_share) {
  if (group != kGroupX25519 && group != kGroupSecp256r1 && group != kGroupX25519MlKem768) {
    return Error(ErrUnsupportedGroup);
  }
  // ec_group is X25519 for both the plain and the hybrid X25519 groups.
  const std::uint16_t ec_group = group == kGroupSecp256r1 ? kGroupSecp256r1 : kGroupX25519;
  std::span<const std::uint8_t> ec_share = client_share;
  AnsweredShare out;
  SecretBytes kem_secret;
  // For the hybrid, encapsulation to the client's ML-KEM key comes first. server_share starts with
  // the ciphertext, and ec_share narrows to the trailing 32 X25519 bytes.
  if (group == kGroupX25519MlKem768) {
    if (client_share.size() != kHybridClientSize) return Error(ErrBadKeyShare);
    Result<mlkem::Encapsulation> enc =
        mlkem::Encaps(client_share.first(mlkem::kEncapsulationKeySize));
    if (!enc) return Error(ErrBadKeyShare);
    out.server_share.assign(enc->ciphertext.begin(), enc->ciphertext.end());
    kem_secret = SecretBytes(enc->shared_secret.bytes);
    ec_share = client_share.subspan(mlkem::kEncapsulationKeySize);
  }
  // The client's EC key is validated before a server key is generated, so a malformed share costs
  // no key generation.
  Result<PkeyPtr> peer = PeerKey(ec_group, ec_share);
  if (!peer) return peer.error();
  Result<PkeyPtr> mine = NewKey(ec_group);
  if (!mine) return mine.error();
  Result<std::vector<std::uint8_t>> pub = PublicOf(mine->get(), ec_group);
  if (!pub) return pub.error();
  Result<SecretBytes> ecdh = Derive(mine->get(), peer->get());
  if (!ecdh) return ecdh.error();
  // The server's public key goes after any ciphertext. For plain groups, server_share is just this
  // key.
  out.server_share.insert(out.server_share.end(), pub->begin(), pub->end());
  // kem_secret is empty for plain groups, so the secret is then only the ECDH output.
  out.secret = SecretBytes(kem_secret.size() + ecdh->size());
  std::copy(kem_secret.span().begin(), kem_secret.span().end(), out.secret.data());
  std::copy(ecdh->span().begin(), ecdh->span().end(), out.secret.data() + kem_secret.size());
  return out;
}

}  // namespace engine::tls13
