#pragma once
// Random draws for hello building, from OpenSSL's generator. Small draws (a byte, an index, a
// GREASE value) are served from a block fetched in one call, since a hello makes dozens of them
// and each call into the generator takes its locks.
// Thread-compatible: one Rng per hello.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace engine::tls::fingerprint::internal {

class Rng {
 public:
  Rng() = default;
  Rng(const Rng&) = delete;
  Rng& operator=(const Rng&) = delete;
  ~Rng();

  // Fills `out` with random bytes. After a generator failure every draw yields zeros and failed()
  // stays true, so callers check once, after their last draw.
  void Fill(std::span<std::uint8_t> out);
  std::uint8_t Byte();
  bool Coin() { return (Byte() & 1) != 0; }
  // Uniform in [0, n); n > 0.
  std::size_t Below(std::size_t n);
  // A GREASE value 0x?A?A (RFC 8701).
  std::uint16_t Grease();

  // Fisher-Yates over `v`.
  template <typename T>
  void Shuffle(std::vector<T>& v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Below(i)]);
  }

  bool failed() const { return failed_; }

 private:
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = block_.size();  // bytes of block_ already handed out
  bool failed_ = false;
};

}  // namespace engine::tls::fingerprint::internal
