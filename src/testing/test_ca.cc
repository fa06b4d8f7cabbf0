#include "testing/test_ca.h"

#include <string_view>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/fs/fs.h"

namespace testing_support {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

constexpr long kHour = 60 * 60;
constexpr long kDay = 24 * kHour;

// "what: <first OpenSSL error>", clearing the thread's error queue.
base::Error SslError(std::string_view what) {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Error::Msg("test ca: " + std::string(what) + ": " + buf);
}

base::Result<PkeyPtr> NewKey(LeafKey type = LeafKey::kP256) {
  PkeyPtr key;
  switch (type) {
    case LeafKey::kP256: key.reset(EVP_EC_gen("P-256")); break;
    case LeafKey::kP384: key.reset(EVP_EC_gen("P-384")); break;
    case LeafKey::kP521: key.reset(EVP_EC_gen("P-521")); break;
    case LeafKey::kRsa2048: key.reset(EVP_RSA_gen(2048)); break;
    case LeafKey::kEd25519: key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); break;
  }
  if (!key) return SslError("generate key");
  return key;
}

// Adds one extension in OpenSSL's configuration syntax, with `issuer` as the signing certificate
// (for the authority key identifier).
base::Result<> AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return SslError("extension " + value);
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return SslError("add extension");
  return {};
}

// A certificate for `key` named `common_name`, valid over [now+from, now+to] seconds, with a
// random serial; extensions and signature are the caller's.
base::Result<X509Ptr> NewCert(EVP_PKEY* key, const std::string& common_name, long from, long to) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return SslError("new cert");
  BignumPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return SslError("serial");
  }
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), from) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), to) == nullptr) {
    return SslError("validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return SslError("public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1) {
    return SslError("subject");
  }
  return cert;
}

template <typename Write>
base::Result<std::string> ToPem(Write write, std::string_view what) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return SslError(std::string("pem ") + std::string(what));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

struct TestCa::Keys {
  PkeyPtr key;
  X509Ptr cert;
};

TestCa::TestCa(std::unique_ptr<Keys> keys, std::string cert_pem)
    : keys_(std::move(keys)), cert_pem_(std::move(cert_pem)) {}
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
TestCa::~TestCa() = default;

base::Result<TestCa> TestCa::Create(const std::string& common_name) {
  auto keys = std::make_unique<Keys>();
  base::Result<PkeyPtr> key = NewKey();
  if (!key) return key.error();
  keys->key = std::move(*key);
  base::Result<X509Ptr> cert = NewCert(keys->key.get(), common_name, -kHour, 365 * kDay);
  if (!cert) return cert.error();
  keys->cert = std::move(*cert);
  X509* x = keys->cert.get();
  if (X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) return SslError("issuer");
  for (const auto& [nid, value] :
       {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,keyCertSign,cRLSign"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"}}) {
    if (base::Result<> r = AddExtension(x, x, nid, value); !r) return r.error();
  }
  if (X509_sign(x, keys->key.get(), EVP_sha256()) == 0) return SslError("sign root");
  base::Result<std::string> pem =
      ToPem([x](BIO* bio) { return PEM_write_bio_X509(bio, x) == 1; }, "root");
  if (!pem) return pem.error();
  return TestCa(std::move(keys), std::move(*pem));
}

base::Result<> TestCa::WriteCertFile(const std::string& path) const {
  return platform::fs::WriteFile(path, cert_pem_, 0644);
}

base::Result<CertKeyPem> TestCa::Issue(const LeafOptions& options) const {
  base::Result<PkeyPtr> key = NewKey(options.key);
  if (!key) return key.error();
  const std::string common_name =
      !options.dns_names.empty() ? options.dns_names.front() : "veln test leaf";
  const long from = options.expired ? -2 * kDay : -kHour;
  const long to = options.expired ? -kDay : 30 * kDay;
  base::Result<X509Ptr> cert = NewCert(key->get(), common_name, from, to);
  if (!cert) return cert.error();
  X509* x = cert->get();
  if (X509_set_issuer_name(x, X509_get_subject_name(keys_->cert.get())) != 1) {
    return SslError("issuer");
  }
  std::string names;
  for (const std::string& dns : options.dns_names)
    names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : options.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (!names.empty()) extensions.emplace_back(NID_subject_alt_name, names);
  for (const auto& [nid, value] : extensions) {
    if (base::Result<> r = AddExtension(x, keys_->cert.get(), nid, value); !r) return r.error();
  }
  if (X509_sign(x, keys_->key.get(), EVP_sha256()) == 0) return SslError("sign leaf");

  CertKeyPem out;
  base::Result<std::string> cert_pem =
      ToPem([x](BIO* bio) { return PEM_write_bio_X509(bio, x) == 1; }, "leaf");
  if (!cert_pem) return cert_pem.error();
  EVP_PKEY* pkey = key->get();
  base::Result<std::string> key_pem = ToPem(
      [pkey](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      },
      "key");
  if (!key_pem) return key_pem.error();
  out.cert_pem = std::move(*cert_pem);
  out.key_pem = std::move(*key_pem);
  return out;
}

}  // namespace testing_support
