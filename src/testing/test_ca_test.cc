#include "testing/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace testing_support {
namespace {

X509* ParsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Verifies `leaf_pem` against `root_pem` as a TLS client would for `host` (a name or an IP).
int Verify(const std::string& root_pem, const std::string& leaf_pem, const std::string& host) {
  X509* root = ParsePem(root_pem);
  X509* leaf = ParsePem(leaf_pem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  const int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leaf);
  X509_free(root);
  return result;
}

TEST(TestCaTest, LeavesVerifyOnlyForTheirNamesAndValidity) {
  base::Result<TestCa> ca = TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().message();
  base::Result<TestCa> other = TestCa::Create("another root");
  ASSERT_TRUE(other);

  base::Result<CertKeyPem> good = ca->Issue();
  base::Result<CertKeyPem> wrong = ca->Issue({.dns_names = {"wrong.example"}, .ip_addresses = {}});
  base::Result<CertKeyPem> expired = ca->Issue({.expired = true});
  base::Result<CertKeyPem> v6 = ca->Issue({.dns_names = {}, .ip_addresses = {"::1"}});
  ASSERT_TRUE(good && wrong && expired && v6);

  struct Case {
    const char* name;
    const std::string& root;
    const std::string& leaf;
    std::string host;
    int want;
  };
  const Case cases[] = {
      {"by ip", ca->cert_pem(), good->cert_pem, "127.0.0.1", X509_V_OK},
      {"by name", ca->cert_pem(), good->cert_pem, "localhost", X509_V_OK},
      {"ipv6", ca->cert_pem(), v6->cert_pem, "::1", X509_V_OK},
      {"other ip", ca->cert_pem(), good->cert_pem, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"wrong name", ca->cert_pem(), wrong->cert_pem, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", ca->cert_pem(), expired->cert_pem, "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
      {"other root", other->cert_pem(), good->cert_pem, "localhost",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verify(c.root, c.leaf, c.host), c.want) << c.name;
  }
  EXPECT_NE(good->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

}  // namespace
}  // namespace testing_support
