#pragma once
// Cryptographic primitives on OpenSSL 3: Ed25519, SHA-256, SHA-1, random bytes, base64, hex.
// Thread-safe: every function is independent of every other call.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/strings.h"

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;  // the private key of RFC 8032

// Plain Ed25519 (RFC 8032, no context, no pre-hashing). False for a signature that is not 64
// bytes long, for a key OpenSSL refuses, or for any mismatch.
bool Ed25519Verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);
inline bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                          std::span<const std::uint8_t> signature) {
  return Ed25519Verify(
      key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
      signature);
}

// Signing, for our own test peers and tools. The client itself never signs.
struct Ed25519KeyPair {
  Ed25519Seed seed;
  Ed25519PublicKey public_key;
};
base::Result<Ed25519KeyPair> Ed25519Generate();
base::Result<Ed25519KeyPair> Ed25519FromSeed(const Ed25519Seed& seed);
base::Result<Bytes> Ed25519Sign(const Ed25519Seed& seed, std::string_view message);

std::array<std::uint8_t, 32> Sha256(std::string_view data);
std::array<std::uint8_t, 20> Sha1(std::string_view data);

// Fills `out` from the operating system's cryptographic random source.
base::Result<> RandomBytes(std::span<std::uint8_t> out);

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);
// Strict decoding: the alphabet of section 4 only, padding required (the length without line
// breaks must be a multiple of 4), "=" only at the end. Carriage returns and line feeds anywhere
// are skipped. Errors name the offset of the first bad character.
base::Result<Bytes> Base64Decode(std::string_view text);

// Hexadecimal, as the base library writes and reads it.
using base::HexDecode;
using base::HexEncode;

// Compares two byte strings in time that depends only on their lengths.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace platform::crypto
