/*
 * Checks and produces the TLS 1.3 server CertificateVerify signature with OpenSSL. Verification
 * walks the certificate's DER only far enough to reach the SubjectPublicKeyInfo. It turns that
 * into an EVP_PKEY (a hand-built path for named-curve EC and Ed25519, d2i_PUBKEY otherwise). It
 * then checks the scheme against the offered list, the scheme table and the key, and runs a
 * one-shot EVP digest verify over SignedContent. Signing uses the same table, key check and signed
 * content, so both sides produce and check the same bytes.
 */
#include "engine/tls/tls13/signature.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "engine/tls/tls13/alert.h"

namespace engine::tls13 {
namespace {

using base::Error;
using base::Result;

// Deleters that let unique_ptr free OpenSSL objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// One DER element: its full encoding and its contents.
struct Der {
  std::uint8_t tag = 0;
  // Both spans point into the buffer that was parsed, so they are valid only as long as that
  // buffer is.
  std::span<const std::uint8_t> whole, contents;
};

// Reads one element from the front of `in` and advances `in` past it; on false, neither `in` nor
// `out` changes. A short form takes the length from the second byte. A long form (bit 0x80 set)
// gives in its low bits a count of 1 to 4 big-endian length bytes, so an indefinite length (0x80)
// is refused. Example: 30 82 01 0a gives n = 2, len = 266, header = 4.
bool ReadDer(std::span<const std::uint8_t>& in, Der& out) {
  if (in.size() < 2) return false;
  std::size_t len = in[1];
  std::size_t header = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    header += n;
  }
  // Both branches have already ensured in.size() >= header, so this subtraction cannot wrap, and
  // it avoids adding header + len.
  if (in.size() - header < len) return false;
  out.tag = in[0];
  out.whole = in.first(header + len);
  out.contents = in.subspan(header, len);
  in = in.subspan(header + len);
  return true;
}

// The signed content: 64 spaces, the context string, a zero byte, the transcript hash.
std::vector<std::uint8_t> SignedContent(std::span<const std::uint8_t> transcript_hash) {
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  // Filling the whole vector with 0x20 supplies the 64 spaces, and the rest is overwritten. With a
  // 32-byte hash the size is 64 + 33 + 1 + 32 = 130.
  std::vector<std::uint8_t> out(64 + kContext.size() + 1 + transcript_hash.size(), 0x20);
  std::memcpy(out.data() + 64, kContext.data(), kContext.size());
  out[64 + kContext.size()] = 0;
  std::memcpy(out.data() + 64 + kContext.size() + 1, transcript_hash.data(),
              transcript_hash.size());
  return out;
}

// One supported scheme: the key type and, for ECDSA, the curve the key must have, the digest, and
// whether RSA-PSS padding is set.
struct SchemeInfo {
  std::uint16_t scheme;
  int key_type;           // EVP_PKEY_* id
  const char* curve;      // for ECDSA
  const EVP_MD* (*md)();  // nullptr for Ed25519
  bool pss;
};

// A linear search of a static table, so the returned pointer stays valid for the whole program;
// returns nullptr for a scheme not listed.
const SchemeInfo* FindScheme(std::uint16_t scheme) {
  static const SchemeInfo kSchemes[] = {
      {kSchemeEcdsaP256Sha256, EVP_PKEY_EC, "P-256", &EVP_sha256, false},
      {kSchemeEcdsaP384Sha384, EVP_PKEY_EC, "P-384", &EVP_sha384, false},
      {kSchemeEcdsaP521Sha512, EVP_PKEY_EC, "P-521", &EVP_sha512, false},
      {kSchemeRsaPssRsaeSha256, EVP_PKEY_RSA, nullptr, &EVP_sha256, true},
      {kSchemeRsaPssRsaeSha384, EVP_PKEY_RSA, nullptr, &EVP_sha384, true},
      {kSchemeRsaPssRsaeSha512, EVP_PKEY_RSA, nullptr, &EVP_sha512, true},
      {kSchemeEd25519, EVP_PKEY_ED25519, nullptr, nullptr, false},
  };
  for (const SchemeInfo& s : kSchemes) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

// True when the key's base type matches and, for ECDSA, its group name is the scheme's curve under
// either naming.
bool KeyFits(EVP_PKEY* key, const SchemeInfo& s) {
  if (EVP_PKEY_get_base_id(key) != s.key_type) return false;
  if (s.curve == nullptr) return true;
  char group[64] = {};
  std::size_t len = 0;
  // OpenSSL sets `len` to the name's length, which bounds the view; a failed query counts as not
  // fitting.
  if (EVP_PKEY_get_group_name(key, group, sizeof(group), &len) != 1) return false;
  const std::string_view g(group, len);
  // OpenSSL names the NIST curves by their SEC names.
  const std::string_view want = s.curve;
  return g == want || (want == "P-256" && g == "prime256v1") ||
         (want == "P-384" && g == "secp384r1") || (want == "P-521" && g == "secp521r1");
}

bool ContentsAre(const Der& d, std::uint8_t tag, std::span<const std::uint8_t> want) {
  return d.tag == tag && std::equal(d.contents.begin(), d.contents.end(), want.begin(), want.end());
}

// The key of an EC (named curve) or Ed25519 SubjectPublicKeyInfo, built from its raw public key.
// d2i_PUBKEY goes through OpenSSL's generic decoders, which cost several times the signature check
// itself; these two shapes cover nearly every server. nullptr for anything else (and for a point
// OpenSSL rejects): the caller then decodes the usual way, so the outcome is the same.
EVP_PKEY* QuickPublicKey(std::span<const std::uint8_t> spki) {
  static constexpr std::uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  static constexpr std::uint8_t kEd25519[] = {0x2b, 0x65, 0x70};
  static constexpr std::uint8_t kP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  static constexpr std::uint8_t kP384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
  static constexpr std::uint8_t kP521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};
  // SubjectPublicKeyInfo ::= SEQUENCE { algorithm SEQUENCE { OID, parameters }, BIT STRING }
  Der whole, algorithm, oid, key;
  std::span<const std::uint8_t> in = spki;
  // The input must be exactly one SEQUENCE holding exactly the algorithm and the key; anything
  // else is left to the generic decoder.
  if (!ReadDer(in, whole) || whole.tag != 0x30 || !in.empty()) return nullptr;
  std::span<const std::uint8_t> w = whole.contents;
  // The BIT STRING's first content byte counts its unused bits and must be 0; the raw key or point
  // follows it.
  if (!ReadDer(w, algorithm) || algorithm.tag != 0x30 || !ReadDer(w, key) || key.tag != 0x03 ||
      !w.empty() || key.contents.empty() || key.contents[0] != 0) {
    return nullptr;
  }
  const std::span<const std::uint8_t> raw = key.contents.subspan(1);
  std::span<const std::uint8_t> a = algorithm.contents;
  if (!ReadDer(a, oid)) return nullptr;
  if (ContentsAre(oid, 0x06, kEd25519)) {
    if (!a.empty() || raw.size() != 32) return nullptr;
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    // A rejected key leaves errors on OpenSSL's queue; clearing them lets the fallback decoder
    // start clean.
    if (k == nullptr) ERR_clear_error();
    return k;
  }
  Der curve_oid;
  // EC keys need exactly one parameter, the curve OID; any other shape, and any curve not listed
  // below, falls back to d2i_PUBKEY.
  if (!ContentsAre(oid, 0x06, kEcPublicKey) || !ReadDer(a, curve_oid) || !a.empty()) {
    return nullptr;
  }
  const char* curve = ContentsAre(curve_oid, 0x06, kP256)   ? "P-256"
                      : ContentsAre(curve_oid, 0x06, kP384) ? "P-384"
                      : ContentsAre(curve_oid, 0x06, kP521) ? "P-521"
                                                            : nullptr;
  if (curve == nullptr) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // The group name and the encoded point go in as parameters; a size of 0 for the UTF-8 string
  // makes OpenSSL take its length from the terminating NUL.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(raw.data()), raw.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* k = nullptr;
  // `k` is freed in case OpenSSL set it, and nullptr sends the caller to the generic decoder.
  if (EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    EVP_PKEY_free(k);
    return nullptr;
  }
  return k;
}

// Four hex digits for error messages; the largest value, "0xffff", needs 7 bytes with its NUL.
std::string SchemeName(std::uint16_t scheme) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%04x", scheme);
  return text;
}

}  // namespace

Result<std::span<const std::uint8_t>> CertificatePublicKeyInfo(
    std::span<const std::uint8_t> cert_der) {
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
  // signature, issuer, validity, subject, subjectPublicKeyInfo, ... }, ... }
  const Error bad = Fatal(AlertDescription::kBadCertificate, "malformed certificate");
  std::span<const std::uint8_t> in = cert_der;
  Der cert, tbs, field;
  if (!ReadDer(in, cert) || cert.tag != 0x30) return bad;
  std::span<const std::uint8_t> c = cert.contents;
  if (!ReadDer(c, tbs) || tbs.tag != 0x30) return bad;
  std::span<const std::uint8_t> t = tbs.contents;
  if (!ReadDer(t, field)) return bad;
  // A [0] tag (0xa0) is the explicit version; when present, the serial number is read after it, so
  // both forms reach the same field.
  if (field.tag == 0xa0 && !ReadDer(t, field)) return bad;  // version, then the serial number
  for (int i = 0; i < 4; ++i) {                             // signature, issuer, validity, subject
    if (!ReadDer(t, field)) return bad;
  }
  if (!ReadDer(t, field) || field.tag != 0x30) return bad;
  // The whole element, header included, as both key decoders expect; the span points into
  // cert_der.
  return field.whole;
}

Result<void> VerifyCertificateVerify(std::span<const std::uint8_t> cert_der, std::uint16_t scheme,
                                     std::span<const std::uint8_t> signature,
                                     std::span<const std::uint8_t> transcript_hash,
                                     const SchemePolicy& policy) {
  // RFC 8446 4.4.3: RSASSA-PKCS1-v1_5 is for certificates only, never for CertificateVerify.
  if (scheme == 0x0401 || scheme == 0x0501 || scheme == 0x0601 || scheme == 0x0201) {
    // This runs before the offered check, so such a scheme is refused even when it was offered.
    return Fatal(
        AlertDescription::kIllegalParameter,
        "server used PKCS#1 v1.5 signature scheme " + SchemeName(scheme) + " in CertificateVerify");
  }
  const bool offered =
      std::find(policy.offered.begin(), policy.offered.end(), scheme) != policy.offered.end();
  // Ed25519 may be accepted without being offered when the policy allows it; every other scheme
  // must be in the offered list.
  if (!offered && !(scheme == kSchemeEd25519 && policy.accept_unoffered_ed25519)) {
    return Fatal(AlertDescription::kIllegalParameter,
                 "server used signature scheme " + SchemeName(scheme) + ", which was not offered");
  }
  // An offered scheme missing from the table cannot be verified here, hence handshake_failure
  // rather than illegal_parameter.
  const SchemeInfo* info = FindScheme(scheme);
  if (info == nullptr) {
    return Fatal(
        AlertDescription::kHandshakeFailure,
        "server used signature scheme " + SchemeName(scheme) + ", which this client cannot verify");
  }
  Result<std::span<const std::uint8_t>> spki = CertificatePublicKeyInfo(cert_der);
  if (!spki) return spki.error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(QuickPublicKey(*spki));
  // The fast path did not apply or failed; d2i_PUBKEY decodes any key type OpenSSL supports from
  // the same bytes.
  if (!key) {
    const unsigned char* p = spki->data();
    key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size())));
  }
  if (!key) {
    ERR_clear_error();
    return Fatal(AlertDescription::kBadCertificate, "unsupported certificate key");
  }
  // For example, an ECDSA P-384 scheme with a P-256 key, or RSA-PSS with an EC key, is refused
  // here.
  if (!KeyFits(key.get(), *info)) {
    return Fatal(AlertDescription::kIllegalParameter,
                 "signature scheme " + SchemeName(scheme) + " does not fit the certificate key");
  }
  const std::vector<std::uint8_t> content = SignedContent(transcript_hash);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 has no separate digest, so md is nullptr, and it needs the one-shot EVP_DigestVerify
  // used below.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, info->md ? info->md() : nullptr, nullptr,
                                        key.get()) == 1;
  // The PSS salt length equals the digest length; pctx belongs to ctx and is freed with it.
  if (ok && info->pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return Fatal(AlertDescription::kInternalError, "signature verification setup failed");
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(),
                       content.size()) != 1) {
    ERR_clear_error();
    return Fatal(AlertDescription::kDecryptError, "bad CertificateVerify signature");
  }
  return {};
}

Result<std::uint16_t> SchemeForKey(EVP_PKEY* key) {
  // Preference order: Ed25519, then ECDSA by curve, then RSA-PSS with SHA-256 for any RSA key.
  // Each scheme listed is in the table, so FindScheme does not return nullptr here.
  for (std::uint16_t s : {kSchemeEd25519, kSchemeEcdsaP256Sha256, kSchemeEcdsaP384Sha384,
                          kSchemeEcdsaP521Sha512, kSchemeRsaPssRsaeSha256}) {
    if (KeyFits(key, *FindScheme(s))) return s;
  }
  return Error::Msg("tls: no signature scheme for this key");
}

Result<std::vector<std::uint8_t>> SignCertificateVerify(
    EVP_PKEY* key, std::uint16_t scheme, std::span<const std::uint8_t> transcript_hash) {
  const SchemeInfo* info = FindScheme(scheme);
  if (info == nullptr || !KeyFits(key, *info)) return Error::Msg("tls: scheme does not fit key");
  const std::vector<std::uint8_t> content = SignedContent(transcript_hash);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), &pctx, info->md ? info->md() : nullptr, nullptr,
                                      key) == 1;
  if (ok && info->pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // The first call yields the maximum signature length and the second signs. The final length can
  // be shorter because ECDSA's DER encoding varies, hence the resize.
  std::size_t len = 0;
  ok = ok && EVP_DigestSign(ctx.get(), nullptr, &len, content.data(), content.size()) == 1;
  std::vector<std::uint8_t> sig(len);
  ok = ok && EVP_DigestSign(ctx.get(), sig.data(), &len, content.data(), content.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    return Error::Msg("tls: sign CertificateVerify failed");
  }
  sig.resize(len);
  return sig;
}

}  // namespace engine::tls13
