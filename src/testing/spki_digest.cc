#include "testing/spki_digest.h"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace testing_support {

base::Result<std::string> SpkiSha256Hex(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) return base::Error::Msg("not a PEM certificate");
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (len <= 0) return base::Error::Msg("certificate without a public key");
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), sum);
  OPENSSL_free(der);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sum) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace testing_support
