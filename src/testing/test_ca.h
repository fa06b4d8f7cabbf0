#pragma once
// A throwaway certificate authority for TLS tests: an EC P-256 root that issues leaf
// certificates for chosen DNS names and IP addresses, including deliberately broken ones
// (expired, or for the wrong name). Nothing here is fit for anything but tests.
// Thread-safe: Issue may be called from several threads; the CA is immutable once created.
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace testing_support {

// A certificate and its private key, both PEM.
struct CertKeyPem {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 "PRIVATE KEY"
};

// The leaf's key; the root signs with P-256 whatever the leaf holds.
enum class LeafKey { kP256, kP384, kP521, kRsa2048, kEd25519 };

struct LeafOptions {
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};  // IPv4 or IPv6 text
  // Valid from two days ago until yesterday, so any verifier refuses it as expired.
  bool expired = false;
  LeafKey key = LeafKey::kP256;
};

class TestCa {
 public:
  // A fresh root with its own key, valid from an hour ago for a year.
  static base::Result<TestCa> Create(const std::string& common_name = "veln test root");

  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;
  ~TestCa();

  // The root certificate, PEM.
  const std::string& cert_pem() const { return cert_pem_; }
  // Writes the root certificate as PEM to `path` (mode 0644), e.g. for SSL_CERT_FILE.
  base::Result<> WriteCertFile(const std::string& path) const;

  // A leaf signed by this root for serverAuth. A leaf for the wrong name is simply one issued for
  // other names than the client will ask for.
  base::Result<CertKeyPem> Issue(const LeafOptions& options = {}) const;

 private:
  struct Keys;
  explicit TestCa(std::unique_ptr<Keys> keys, std::string cert_pem);

  std::unique_ptr<Keys> keys_;  // the root's key and certificate as OpenSSL objects
  std::string cert_pem_;
};

}  // namespace testing_support
