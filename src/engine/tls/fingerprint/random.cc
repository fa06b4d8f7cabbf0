/*
 * Implements Rng over OpenSSL's RAND_bytes. Small requests are copied out of a 64-byte block that
 * is refilled only when too few unused bytes remain, and each byte handed out is wiped from the
 * block. Requests larger than the block bypass it. Once a generator call fails, failed_ stays set
 * and every later draw returns zeros.
 */
#include "engine/tls/fingerprint/random.h"

#include <algorithm>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace engine::tls::fingerprint::internal {

// Wipes the unused random bytes that are still in the block.
Rng::~Rng() { OPENSSL_cleanse(block_.data(), block_.size()); }

void Rng::Fill(std::span<std::uint8_t> out) {
  if (out.empty() || failed_) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return;
  }
  if (out.size() > block_.size()) {
    failed_ = RAND_bytes(out.data(), static_cast<int>(out.size())) != 1;
  } else {
    // Leftover bytes are discarded on refill: with 10 unused and 16 requested, all 64 bytes are
    // fetched afresh.
    if (block_.size() - used_ < out.size()) {
      failed_ = RAND_bytes(block_.data(), static_cast<int>(block_.size())) != 1;
      used_ = 0;
    }
    if (!failed_) {
      std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
      OPENSSL_cleanse(block_.data() + used_, out.size());
      used_ += out.size();
    }
  }
  if (failed_) std::fill(out.begin(), out.end(), std::uint8_t{0});
}

std::uint8_t Rng::Byte() {
  std::uint8_t b = 0;
  Fill({&b, 1});
  return b;
}

std::size_t Rng::Below(std::size_t n) {
  // Rejection sampling over 32 bits keeps the draw unbiased.
  const std::uint64_t range = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  // limit is the largest multiple of n not above 2^32. For n = 6 it is 2^32 − 4, so the top four
  // values are drawn again.
  const std::uint64_t limit = range - range % n;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint8_t b[4];
    Fill(b);
    const std::uint64_t v =
        std::uint64_t{b[0]} << 24 | std::uint64_t{b[1]} << 16 | std::uint64_t{b[2]} << 8 | b[3];
    if (v < limit || failed_) return static_cast<std::size_t>(v % n);
  }
  return 0;  // unreachable in practice: each attempt succeeds with probability above 1/2
}

std::uint16_t Rng::Grease() {
  // Keeps a random high nibble and forces the low nibble to a, repeated in both bytes.
  const auto b = static_cast<std::uint8_t>((Byte() & 0xf0) | 0x0a);
  return static_cast<std::uint16_t>(b << 8 | b);
}

}  // namespace engine::tls::fingerprint::internal
