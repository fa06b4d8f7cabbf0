#pragma once
// The TLS 1.3 key schedule (RFC 8446 7.1) over HKDF with the suite's hash, the running transcript
// hash, and the three cipher suites this module implements.
// Thread-compatible. Every secret comes back as SecretBytes and is wiped with it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/tls/tls13/secret_bytes.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace engine::tls13 {

inline constexpr std::uint16_t kTlsAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kTlsAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kTlsChacha20Poly1305Sha256 = 0x1303;

struct CipherSuite {
  std::uint16_t id;
  const EVP_MD* md;
  const EVP_CIPHER* aead;
  std::size_t key_size;
  std::size_t hash_size;
};

// The suite for `id`, or nullptr when this module does not implement it.
const CipherSuite* FindCipherSuite(std::uint16_t id);

// HKDF-Expand-Label(secret, label, context, length); `label` without the "tls13 " prefix.
base::Result<SecretBytes> HkdfExpandLabel(const CipherSuite& suite,
                                          std::span<const std::uint8_t> secret,
                                          std::string_view label,
                                          std::span<const std::uint8_t> context,
                                          std::size_t length);

// The running hash of the handshake messages.
class Transcript {
 public:
  Transcript() = default;
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  ~Transcript();

  // Starts hashing with `suite`'s hash. Messages added before are hashed now.
  base::Result<void> Start(const CipherSuite& suite);
  // Adds a handshake message (header included). Before Start, messages are kept.
  base::Result<void> Add(std::span<const std::uint8_t> message);
  // The hash of everything added so far. REQUIRES: Start succeeded.
  base::Result<std::vector<std::uint8_t>> Hash() const;

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  std::vector<std::uint8_t> pending_;  // messages before the suite was known
};

// The secrets of one handshake, in the order the schedule produces them.
class KeySchedule {
 public:
  explicit KeySchedule(const CipherSuite& suite) : suite_(&suite) {}

  // Resumption: the early secret from a PSK (RFC 8446 7.1), before SetHandshakeSecret. Without
  // it the early secret is HKDF-Extract(0, 0).
  base::Result<void> SetPsk(std::span<const std::uint8_t> psk);
  // The binder of a resumption PSK over the hash of the ClientHello truncated before its binders
  // list (RFC 8446 4.2.11.2). REQUIRES: SetPsk.
  base::Result<SecretBytes> PskBinder(std::span<const std::uint8_t> truncated_hello_hash) const;

  // From the (EC)DHE input and the hash of ClientHello..ServerHello: the handshake traffic
  // secrets.
  base::Result<void> SetHandshakeSecret(std::span<const std::uint8_t> ecdhe,
                                        std::span<const std::uint8_t> hello_hash);
  // From the hash of ClientHello..server Finished: the application traffic secrets. The
  // handshake secret is wiped.
  base::Result<void> SetMasterSecret(std::span<const std::uint8_t> finished_hash);
  // From the hash of ClientHello..client Finished: the resumption master secret, from which each
  // NewSessionTicket's PSK is derived. The master secret is wiped. REQUIRES: SetMasterSecret.
  base::Result<SecretBytes> ResumptionMasterSecret(
      std::span<const std::uint8_t> client_finished_hash);

  // The Finished verify_data for `base_key` (a handshake traffic secret) over `transcript_hash`.
  base::Result<SecretBytes> FinishedMac(std::span<const std::uint8_t> base_key,
                                        std::span<const std::uint8_t> transcript_hash) const;

  const CipherSuite& suite() const { return *suite_; }
  const SecretBytes& client_handshake() const { return client_hs_; }
  const SecretBytes& server_handshake() const { return server_hs_; }
  const SecretBytes& client_application() const { return client_ap_; }
  const SecretBytes& server_application() const { return server_ap_; }

  // The PSK a NewSessionTicket with `nonce` stands for.
  static base::Result<SecretBytes> TicketPsk(const CipherSuite& suite,
                                             std::span<const std::uint8_t> resumption_master,
                                             std::span<const std::uint8_t> nonce);

 private:
  base::Result<SecretBytes> DeriveSecret(std::span<const std::uint8_t> secret,
                                         std::string_view label,
                                         std::span<const std::uint8_t> hash) const;
  // Derive-Secret(secret, label, "") : over the hash of no messages.
  base::Result<SecretBytes> DeriveSecretOfNothing(std::span<const std::uint8_t> secret,
                                                  std::string_view label) const;

  const CipherSuite* suite_;
  SecretBytes early_secret_;  // empty without a PSK
  SecretBytes handshake_secret_;
  SecretBytes master_secret_;
  SecretBytes client_hs_, server_hs_, client_ap_, server_ap_;
};

}  // namespace engine::tls13
