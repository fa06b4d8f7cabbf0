#pragma once
// Test support: a plain TLS 1.3 ClientHello for tests of the handshake, and self-signed
// certificates. Not browser-shaped: tests that need a browser's hello use the fingerprint module.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/tls/tls13/key_share.h"
#include "engine/tls/tls13/offered_hello.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace engine::tls13::testing {

struct TestHelloOptions {
  std::string server_name;  // no server_name extension when empty
  std::vector<std::uint16_t> cipher_suites = {0x1301, 0x1302, 0x1303};
  // One key share per group, in this order; supported_groups lists the same.
  std::vector<std::uint16_t> groups = {kGroupX25519};
  // Listed in supported_groups after `groups`, without a key share.
  std::vector<std::uint16_t> groups_without_share;
  // The hybrid share reuses the X25519 share's key (needs an X25519 share before it in `groups`).
  bool hybrid_reuses_x25519 = false;
  std::vector<std::uint16_t> signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804,
                                                     0x0805, 0x0806, 0x0807};
  std::vector<std::string> alpn;
  bool offer_tls12 = false;  // supported_versions lists 0x0303 after 0x0304
  std::vector<std::uint8_t> session_id = std::vector<std::uint8_t>(32, 0x5a);
};

// A ClientHello with server_name, supported_groups, signature_algorithms, ALPN (when given),
// supported_versions (TLS 1.3, and 1.2 if asked), psk_key_exchange_modes and key_share, and its
// private halves.
base::Result<OfferedHello> BuildTestHello(const TestHelloOptions& options);

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const;
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// A fresh key: "ed25519", "p256" or "rsa2048".
base::Result<PkeyPtr> GenerateKey(const std::string& type);

struct SelfSignedOptions {
  std::vector<std::string> dns_names = {"localhost"};
  long serial = 1;
  // Unix times; the defaults make a certificate valid from an hour ago for a day.
  std::optional<std::int64_t> not_before, not_after;
  bool zero_dates = false;  // 00010101000000Z for both, as some servers send
};
struct SelfSigned {
  std::vector<std::uint8_t> der;
  std::string pem;
};
// A self-signed certificate for `key` (its own issuer), with the DNS names as subjectAltName.
base::Result<SelfSigned> MakeSelfSigned(EVP_PKEY* key, const SelfSignedOptions& options = {});

// The DER of a PEM certificate.
base::Result<std::vector<std::uint8_t>> PemToDer(const std::string& pem);
// A PEM private key as an OpenSSL key.
base::Result<PkeyPtr> ParsePrivateKeyPem(const std::string& pem);

}  // namespace engine::tls13::testing
