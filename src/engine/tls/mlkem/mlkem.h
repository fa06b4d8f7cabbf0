#pragma once
// ML-KEM-768 (FIPS 203): the post-quantum half of the X25519MLKEM768 TLS 1.3 key share. The
// client generates a key pair, sends the encapsulation key and decapsulates the server's
// ciphertext; Encaps exists for the server side of tests and for completeness.
//
// Hashing (SHA3-256, SHA3-512, SHAKE128, SHAKE256) and randomness come from OpenSSL. Every
// intermediate secret is wiped before returning; decapsulation keys and shared secrets wipe
// themselves when destroyed. Decapsulation takes no branch and no memory access that depends on
// secret data, and a ciphertext that does not re-encrypt to itself yields the implicit-rejection
// secret J(z || c) instead of an error, so a forged ciphertext learns nothing.
// Thread-safe: the functions keep no state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/crypto.h>

#include "base/result.h"

namespace engine::tls::mlkem {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;

// Wrong length, or a coefficient of the key's vector t is not below q (the modulus check).
inline constexpr base::ErrorKind ErrBadEncapsulationKey{"mlkem: invalid encapsulation key"};
// Wrong length, or the stored hash of the embedded encapsulation key does not match it.
inline constexpr base::ErrorKind ErrBadDecapsulationKey{"mlkem: invalid decapsulation key"};
// Wrong length only: a well-sized but forged ciphertext is answered by implicit rejection.
inline constexpr base::ErrorKind ErrBadCiphertext{"mlkem: invalid ciphertext"};
// OpenSSL failed to hash or to produce random bytes.
inline constexpr base::ErrorKind ErrCryptoFailure{"mlkem: crypto library failure"};

// Fixed-size secret bytes, wiped when destroyed.
template <std::size_t N>
struct Secret {
  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  std::array<std::uint8_t, N> bytes{};
};

using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeySize>;
using DecapsulationKey = Secret<kDecapsulationKeySize>;
using Ciphertext = std::array<std::uint8_t, kCiphertextSize>;
using SharedSecret = Secret<kSharedSecretSize>;

struct KeyPair {
  EncapsulationKey encapsulation_key{};
  DecapsulationKey decapsulation_key;
};

struct Encapsulation {
  SharedSecret shared_secret;
  Ciphertext ciphertext{};
};

// Derives the key pair from the seeds d and z (ML-KEM.KeyGen_internal); the same seeds always give
// the same keys. Errors: ErrCryptoFailure.
base::Result<KeyPair> KeyGen(std::span<const std::uint8_t, kSeedSize> d,
                             std::span<const std::uint8_t, kSeedSize> z);
// A fresh key pair from OpenSSL's random generator. Errors: ErrCryptoFailure.
base::Result<KeyPair> KeyGen();

// Encapsulates to `ek` with the message m (ML-KEM.Encaps_internal); deterministic, for tests.
// Errors: ErrBadEncapsulationKey (length or modulus check), ErrCryptoFailure.
base::Result<Encapsulation> Encaps(std::span<const std::uint8_t> ek,
                                   std::span<const std::uint8_t, kSeedSize> m);
// Encapsulates to `ek` with a fresh random message. Errors as above.
base::Result<Encapsulation> Encaps(std::span<const std::uint8_t> ek);

// Returns the shared secret for ciphertext `c`; a ciphertext that was not produced for this key
// gives the implicit-rejection secret, not an error. Errors: ErrBadDecapsulationKey (length or
// hash check), ErrBadCiphertext (length), ErrCryptoFailure.
base::Result<SharedSecret> Decaps(std::span<const std::uint8_t> dk,
                                  std::span<const std::uint8_t> c);

}  // namespace engine::tls::mlkem
