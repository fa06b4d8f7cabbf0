#pragma once
// BLAKE3 (hash, keyed hash and key derivation, with output of any length), written from the
// algorithm's published description in portable C++: one chunk at a time, no SIMD. Fast enough
// for what the engine derives with it (one subkey per connection); not meant for bulk hashing.
// Thread-compatible: a Blake3 object is used by one thread at a time; the free functions keep no
// state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace engine::crypto {

class Blake3 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kOutSize = 32;

  // The plain hash.
  Blake3();
  // The keyed hash.
  explicit Blake3(const std::array<std::uint8_t, kKeySize>& key);
  // Key derivation: `context` is a hard-coded, globally unique application string.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const std::uint8_t> data);
  void Update(std::string_view data);
  // Writes out.size() bytes of output (extendable: any length); the state is left unchanged, so
  // Update may continue afterwards.
  void Finalize(std::span<std::uint8_t> out) const;

 private:
  using Words = std::array<std::uint32_t, 8>;
  struct ChunkState {
    Words cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::size_t block_len = 0;
    std::size_t blocks_compressed = 0;
    std::uint32_t flags = 0;
    std::size_t Len() const { return 64 * blocks_compressed + block_len; }
  };
  struct Output;

  Blake3(const Words& key, std::uint32_t flags);
  static Output ChunkOutput(const ChunkState& chunk);
  void AddChunkCv(Words cv, std::uint64_t total_chunks);

  Words key_;
  std::uint32_t flags_;
  ChunkState chunk_;
  std::vector<Words> stack_;  // chaining values of completed subtrees, at most 54 deep
};

// BLAKE3 derive_key(context, material) with `out.size()` bytes of output.
void Blake3DeriveKey(std::string_view context, std::span<const std::uint8_t> material,
                     std::span<std::uint8_t> out);

}  // namespace engine::crypto
