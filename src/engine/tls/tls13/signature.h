#pragma once
// CertificateVerify (RFC 8446 4.4.3): the signed content, the checks on the signature scheme, and
// the signature itself against the leaf certificate's key. Signing exists for test servers.
// Thread-safe: no state.
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace engine::tls13 {

inline constexpr std::uint16_t kSchemeEcdsaP256Sha256 = 0x0403;
inline constexpr std::uint16_t kSchemeEcdsaP384Sha384 = 0x0503;
inline constexpr std::uint16_t kSchemeEcdsaP521Sha512 = 0x0603;
inline constexpr std::uint16_t kSchemeRsaPssRsaeSha256 = 0x0804;
inline constexpr std::uint16_t kSchemeRsaPssRsaeSha384 = 0x0805;
inline constexpr std::uint16_t kSchemeRsaPssRsaeSha512 = 0x0806;
inline constexpr std::uint16_t kSchemeEd25519 = 0x0807;

// The SubjectPublicKeyInfo of a DER certificate, found by walking the DER structure only: the
// certificate is not otherwise parsed or checked (servers may send certificates with values a
// strict X.509 parser refuses). Errors: bad_certificate.
base::Result<std::span<const std::uint8_t>> CertificatePublicKeyInfo(
    std::span<const std::uint8_t> cert_der);

struct SchemePolicy {
  std::span<const std::uint16_t> offered;  // our signature_algorithms
  bool accept_unoffered_ed25519 = false;
};

// Verifies the server's CertificateVerify `signature` under `scheme` over `transcript_hash`
// (ClientHello..Certificate) with `cert_der`'s key. Errors with alerts: illegal_parameter for a
// scheme not offered (unless the policy allows Ed25519), for RSASSA-PKCS1-v1_5 and for a scheme
// that does not fit the key; decrypt_error for a signature that does not verify;
// handshake_failure for schemes this module cannot verify.
base::Result<void> VerifyCertificateVerify(std::span<const std::uint8_t> cert_der,
                                           std::uint16_t scheme,
                                           std::span<const std::uint8_t> signature,
                                           std::span<const std::uint8_t> transcript_hash,
                                           const SchemePolicy& policy);

// A scheme that `key` can sign with: Ed25519, ECDSA for its curve, or RSA-PSS with SHA-256.
base::Result<std::uint16_t> SchemeForKey(EVP_PKEY* key);
// The server's CertificateVerify signature over `transcript_hash`.
base::Result<std::vector<std::uint8_t>> SignCertificateVerify(
    EVP_PKEY* key, std::uint16_t scheme, std::span<const std::uint8_t> transcript_hash);

}  // namespace engine::tls13
