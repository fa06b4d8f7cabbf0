/*
 * Builds a deterministic TLS 1.3 ClientHello and the OpenSSL keys and self-signed certificates
 * that tests hand to the handshake code. BuildTestHello generates one key share per requested
 * group, then encodes the extensions into a single buffer, wraps them in the ClientHello body and
 * frames it as a handshake message. The returned OfferedHello carries both the encoded message and
 * the private halves of its shares, so a test can finish the key exchange. Every OpenSSL failure
 * clears the error queue and is reported with a short label only.
 */
#include "engine/tls/tls13/testing/test_hello.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "engine/tls/tls13/messages.h"

namespace engine::tls13::testing {
namespace {

using base::Error;
using base::Result;

// Writes `v` as two big-endian bytes; callers pass values that fit in 16 bits, and higher bits are
// dropped.
void Put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends `body` as an extension of `type`.
void PutExtension(std::vector<std::uint8_t>& out, std::uint16_t type,
                  const std::vector<std::uint8_t>& body) {
  Put16(out, type);
  Put16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Encodes a TLS vector of 16-bit values, where the length prefix counts bytes rather than entries.
// For example, supported_versions {0x0304, 0x0303} with a one-byte prefix becomes 04 03 04 03 03.
std::vector<std::uint8_t> U16List(const std::vector<std::uint16_t>& values, bool one_byte_len) {
  std::vector<std::uint8_t> out;
  if (one_byte_len) {
    out.push_back(static_cast<std::uint8_t>(values.size() * 2));
  } else {
    Put16(out, values.size() * 2);
  }
  for (std::uint16_t v : values) Put16(out, v);
  return out;
}

// Clears the OpenSSL error queue so a stale error cannot surface in a later, unrelated call; the
// OpenSSL reason is not kept in the message.
Error SslError(std::string_view what) {
  ERR_clear_error();
  return Error::Msg("test certificate: " + std::string(what));
}

}  // namespace

void PkeyDeleter::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

Result<OfferedHello> BuildTestHello(const TestHelloOptions& o) {
  OfferedHello hello;
  hello.cipher_suites = o.cipher_suites;
  hello.signature_algorithms = o.signature_algorithms;
  hello.alpn = o.alpn;
  // Shares are generated in the order of `groups`. A hybrid share can reuse X25519 only when an
  // X25519 share was generated earlier in this loop; otherwise it falls back to a fresh hybrid
  // key.
  for (std::uint16_t g : o.groups) {
    const KeyShare* x25519 = nullptr;
    // The search rescans the shares made so far on each pass, so it finds the most recent X25519
    // share. The pointer is taken before this pass's push_back.
    for (const KeyShare& k : hello.key_shares) {
      if (k.group() == kGroupX25519) x25519 = &k;
    }
    Result<KeyShare> share = g == kGroupX25519MlKem768 && o.hybrid_reuses_x25519 && x25519
                                 ? KeyShare::GenerateHybridReusing(*x25519)
                                 : KeyShare::Generate(g);
    if (!share) return share.error();
    hello.key_shares.push_back(std::move(*share));
  }
  // supported_groups lists the groups with shares first, followed by the share-less ones.
  std::vector<std::uint16_t> all_groups = o.groups;
  all_groups.insert(all_groups.end(), o.groups_without_share.begin(), o.groups_without_share.end());

  std::vector<std::uint8_t> ext;
  if (!o.server_name.empty()) {
    std::vector<std::uint8_t> b;
    // The server_name list length covers the name type byte and the two-byte name length. For
    // "localhost" (9 bytes) that gives a list length of 12, type 0 (host_name), then name length
    // 9.
    Put16(b, o.server_name.size() + 3);
    b.push_back(0);
    Put16(b, o.server_name.size());
    b.insert(b.end(), o.server_name.begin(), o.server_name.end());
    PutExtension(ext, kExtServerName, b);
  }
  PutExtension(ext, kExtSupportedGroups, U16List(all_groups, false));
  PutExtension(ext, kExtSignatureAlgorithms, U16List(o.signature_algorithms, false));
  if (!o.alpn.empty()) {
    std::vector<std::uint8_t> list;
    // Each ALPN protocol is written with a one-byte length, and the whole list is then given a
    // two-byte length.
    for (const std::string& p : o.alpn) {
      list.push_back(static_cast<std::uint8_t>(p.size()));
      list.insert(list.end(), p.begin(), p.end());
    }
    std::vector<std::uint8_t> b;
    Put16(b, list.size());
    b.insert(b.end(), list.begin(), list.end());
    PutExtension(ext, kExtAlpn, b);
  }
  std::vector<std::uint16_t> versions = {kTls13};
  if (o.offer_tls12) versions.push_back(kTls12);
  PutExtension(ext, kExtSupportedVersions, U16List(versions, true));
  PutExtension(ext, 0x002d, {1, 1});  // psk_key_exchange_modes: psk_dhe_ke
  std::vector<std::uint8_t> shares;
  for (const KeyShare& k : hello.key_shares) {
    Put16(shares, k.group());
    Put16(shares, k.public_bytes().size());
    shares.insert(shares.end(), k.public_bytes().begin(), k.public_bytes().end());
  }
  std::vector<std::uint8_t> ks;
  Put16(ks, shares.size());
  ks.insert(ks.end(), shares.begin(), shares.end());
  PutExtension(ext, kExtKeyShare, ks);

  std::vector<std::uint8_t> body;
  // legacy_version is TLS 1.2, as TLS 1.3 requires; the real versions go in supported_versions.
  Put16(body, kTls12);
  std::vector<std::uint8_t> random(32);
  // The random is a fixed pattern, not fresh randomness: byte i is i*7+1, giving 1, 8, 15, … This
  // keeps the message identical across runs apart from the key shares.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 7 + 1);
  body.insert(body.end(), random.begin(), random.end());
  body.push_back(static_cast<std::uint8_t>(o.session_id.size()));
  body.insert(body.end(), o.session_id.begin(), o.session_id.end());
  std::vector<std::uint8_t> suites = U16List(o.cipher_suites, false);
  body.insert(body.end(), suites.begin(), suites.end());
  // One compression method, null (0), which is the only value TLS 1.3 accepts.
  body.push_back(1);
  body.push_back(0);
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  AppendHandshake(hello.message, HandshakeType::kClientHello, body);
  return hello;
}

// Any other type string leaves `k` null and returns an error naming that type.
Result<PkeyPtr> GenerateKey(const std::string& type) {
  EVP_PKEY* k = nullptr;
  if (type == "ed25519") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (type == "p256") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (type == "rsa2048") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
  }
  if (k == nullptr) return SslError("generate " + type);
  return PkeyPtr(k, PkeyDeleter());
}

Result<SelfSigned> MakeSelfSigned(EVP_PKEY* key, const SelfSignedOptions& o) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), o.serial) != 1) {
    return SslError("new");
  }
  // zero_dates overrides not_before and not_after entirely.
  if (o.zero_dates) {
    if (ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "00010101000000Z") != 1 ||
        ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "00010101000000Z") != 1) {
      return SslError("dates");
    }
  } else {
    // When unset, the validity period runs from one hour before now to one day after now.
    const std::time_t now = std::time(nullptr);
    if (ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                      static_cast<std::time_t>(o.not_before.value_or(now - 3600))) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                      static_cast<std::time_t>(o.not_after.value_or(now + 86400))) == nullptr) {
      return SslError("dates");
    }
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The first DNS name also becomes the subject CN. With no DNS names, the subject stays empty.
  if (!o.dns_names.empty() &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(o.dns_names[0].c_str()), -1,
                                 -1, 0) != 1) {
    return SslError("name");
  }
  // The issuer is set to the subject only after the CN has been added, so that issuer and subject
  // match and the certificate is self-issued.
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return SslError("issuer");
  }
  if (!o.dns_names.empty()) {
    std::string san;
    for (const std::string& n : o.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate acts as both issuer and subject for the extension context.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    const bool ok = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    // The extension is freed whether or not it was added.
    X509_EXTENSION_free(ext);
    if (!ok) return SslError("subjectAltName");
  }
  // Ed25519 signs the certificate directly and takes no separate digest, so OpenSSL must be given
  // a null digest here.
  const bool no_digest = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  if (X509_sign(cert.get(), key, no_digest ? nullptr : EVP_sha256()) == 0) return SslError("sign");
  SelfSigned out;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return SslError("der");
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, cert.get()) != 1) {
    BIO_free(bio);
    return SslError("pem");
  }
  char* data = nullptr;
  // Memory BIO data is not NUL-terminated, so the PEM is copied using the returned length.
  const long n = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Only the first certificate in `pem` is read; any further blocks are ignored.
Result<std::vector<std::uint8_t>> PemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (x == nullptr) return SslError("parse pem");
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  X509_free(x);
  if (len <= 0) return SslError("der");
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Result<PkeyPtr> ParsePrivateKeyPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (k == nullptr) return SslError("parse key");
  return PkeyPtr(k, PkeyDeleter());
}

}  // namespace engine::tls13::testing
