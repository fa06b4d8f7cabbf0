/*
 * Computes BLAKE3 incrementally over a tree of 1024-byte chunks. Update fills 64-byte blocks of
 * the current chunk and folds each full block into the chunk's chaining value. A full chunk is
 * closed only when more input arrives, and its value is merged into stack_ by AddChunkCv. Finalize
 * folds stack_ from the newest entry over the pending chunk's Output, then RootBytes expands the
 * root to any length. The plain, keyed and derive-key modes differ only in the key words and mode
 * flag given to the private constructor.
 */
#include "engine/crypto/blake3/blake3.h"

#include <algorithm>
#include <cstring>

namespace engine::crypto {
namespace {

// Bit flags ORed into the last state word of each compression; the mode flag in flags_ rides along
// on every one.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

// A chunk is 16 blocks of 64 bytes.
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlockLen = 64;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13,
                                                      1, 11, 12, 5, 9, 14, 15, 8};

// G only passes n of 7, 8, 12 or 16, so the shift by 32 - n never reaches 32.
std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void G(std::array<std::uint32_t, 16>& s, std::size_t a, std::size_t b, std::size_t c,
       std::size_t d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The compression function: all 16 state words, before the caller truncates to a chaining value.
std::array<std::uint32_t, 16> Compress(const std::array<std::uint32_t, 8>& cv,
                                       const std::array<std::uint32_t, 16>& block_words,
                                       std::uint64_t counter, std::uint32_t block_len,
                                       std::uint32_t flags) {
  // The 16-word state is the input chaining value, the first four kIv words, the 64-bit counter
  // split low then high, the block length and the flags.
  std::array<std::uint32_t, 16> s = {cv[0],
                                     cv[1],
                                     cv[2],
                                     cv[3],
                                     cv[4],
                                     cv[5],
                                     cv[6],
                                     cv[7],
                                     kIv[0],
                                     kIv[1],
                                     kIv[2],
                                     kIv[3],
                                     static_cast<std::uint32_t>(counter),
                                     static_cast<std::uint32_t>(counter >> 32),
                                     block_len,
                                     flags};
  std::array<std::uint32_t, 16> m = block_words;
  for (int round = 0; round < 7; ++round) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // The message words are permuted after each of the first six rounds; the seventh round is the
    // last and needs no permutation.
    if (round < 6) {
      std::array<std::uint32_t, 16> permuted;
      for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
  }
  // The first half XOR the second gives the chaining value; XORing the second half with the input
  // cv gives 8 more words, so each compression yields 64 bytes of root output.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Reads 64 bytes as 16 little-endian words, so callers pass a full, zero-padded 64-byte block.
std::array<std::uint32_t, 16> LoadBlock(const std::uint8_t* block) {
  std::array<std::uint32_t, 16> w;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    w[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  return w;
}

std::array<std::uint32_t, 8> First8(const std::array<std::uint32_t, 16>& s) {
  std::array<std::uint32_t, 8> cv;
  std::copy_n(s.begin(), 8, cv.begin());
  return cv;
}

}  // namespace

// What a chunk or parent node would compress to, kept unfinished so that the root can be
// compressed with the root flag and any output length.
struct Blake3::Output {
  Words input_cv;
  std::array<std::uint32_t, 16> block_words;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words ChainingValue() const {
    return First8(Compress(input_cv, block_words, counter, block_len, flags));
  }
  // Compresses the root with counters 0, 1, 2 and so on, 64 bytes each: a 131-byte output uses
  // counters 0 to 2, and only 3 bytes come from the last one.
  void RootBytes(std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      const std::array<std::uint32_t, 16> words =
          Compress(input_cv, block_words, block_counter++, block_len, flags | kRoot);
      for (std::size_t i = 0; i < 16 && pos < out.size(); ++i) {
        for (int b = 0; b < 4 && pos < out.size(); ++b) {
          out[pos++] = static_cast<std::uint8_t>(words[i] >> (8 * b));
        }
      }
    }
  }
};

// A fresh chunk starts chaining from the key words, and every later chunk restarts from the same
// key_.
Blake3::Blake3(const Words& key, std::uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key_;
  chunk_.flags = flags_;
}

Blake3::Blake3() : Blake3(kIv, 0) {}

// The 32-byte key is copied into a zeroed 64-byte block so that LoadBlock's 64-byte read stays in
// bounds, and only the first 8 words are kept.
Blake3::Blake3(const std::array<std::uint8_t, kKeySize>& key)
    : Blake3(
          [&key] {
            std::array<std::uint8_t, 64> block{};
            std::copy(key.begin(), key.end(), block.begin());
            return First8(LoadBlock(block.data()));
          }(),
          kKeyedHash) {}

// Two hashes in a row: the context is hashed under the context flag to 32 bytes, and those bytes
// key a hasher that takes the material under the material flag.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.Update(context);
  std::array<std::uint8_t, kKeySize> context_key;
  context_hasher.Finalize(context_key);
  std::array<std::uint8_t, 64> block{};
  std::copy(context_key.begin(), context_key.end(), block.begin());
  return Blake3(First8(LoadBlock(block.data())), kDeriveKeyMaterial);
}

// A partial last block is zero-padded, and block_len records its true length. kChunkStart is added
// when no block has been compressed, as with input of at most 64 bytes, including empty input.
Blake3::Output Blake3::ChunkOutput(const ChunkState& chunk) {
  std::array<std::uint8_t, 64> block{};
  std::copy_n(chunk.block.begin(), chunk.block_len, block.begin());
  std::uint32_t flags = chunk.flags | kChunkEnd;
  if (chunk.blocks_compressed == 0) flags |= kChunkStart;
  return Output{chunk.cv, LoadBlock(block.data()), chunk.counter,
                static_cast<std::uint32_t>(chunk.block_len), flags};
}

// The stack holds one value per set bit of the chunk count. At total 4 (binary 100), with stack
// [cv01, cv2], cv2 merges with cv3, then cv01 merges with cv23, and cv0123 is pushed.
void Blake3::AddChunkCv(Words cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count marks a subtree completed by this chunk: merge it
  // with the chaining value on the stack.
  while ((total_chunks & 1) == 0) {
    std::array<std::uint32_t, 16> block;
    std::copy(stack_.back().begin(), stack_.back().end(), block.begin());
    std::copy(cv.begin(), cv.end(), block.begin() + 8);
    stack_.pop_back();
    cv = First8(Compress(key_, block, 0, kBlockLen, flags_ | kParent));
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

void Blake3::Update(std::string_view data) {
  Update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Blocks are also compressed only when more input follows, so the final block stays in chunk_ for
// ChunkOutput to mark with kChunkEnd.
void Blake3::Update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (chunk_.Len() == kChunkLen) {
      // Only finished when more input follows: the last chunk may be the root.
      const Words cv = ChunkOutput(chunk_).ChainingValue();
      const std::uint64_t total = chunk_.counter + 1;
      AddChunkCv(cv, total);
      chunk_ = ChunkState{};
      chunk_.cv = key_;
      chunk_.counter = total;
      chunk_.flags = flags_;
    }
    if (chunk_.block_len == kBlockLen) {
      std::uint32_t flags = chunk_.flags;
      if (chunk_.blocks_compressed == 0) flags |= kChunkStart;
      chunk_.cv =
          First8(Compress(chunk_.cv, LoadBlock(chunk_.block.data()), chunk_.counter, kBlockLen, flags));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    // Takes input only up to the end of the current block; the chunk end always falls on a block
    // end, so this also stops at the chunk end.
    const std::size_t want = std::min(kChunkLen - chunk_.Len(), kBlockLen - chunk_.block_len);
    const std::size_t take = std::min(want, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len += take;
    data = data.subspan(take);
  }
}

// Works on copies, so the hasher keeps its state. Each stack entry becomes the left child of a
// parent whose right child is everything newer. With an empty stack the pending chunk is the root
// itself.
void Blake3::Finalize(std::span<std::uint8_t> out) const {
  Output output = ChunkOutput(chunk_);
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    std::array<std::uint32_t, 16> block;
    std::copy(it->begin(), it->end(), block.begin());
    const Words right = output.ChainingValue();
    std::copy(right.begin(), right.end(), block.begin() + 8);
    output = Output{key_, block, 0, kBlockLen, flags_ | kParent};
  }
  output.RootBytes(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const std::uint8_t> material,
                     std::span<std::uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace engine::crypto
