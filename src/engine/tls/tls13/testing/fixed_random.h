#pragma once
// Fuzz harnesses only: OpenSSL's random source replaced by a deterministic stream that restarts
// for every input, so that key shares, hello randoms and every other random byte are the same
// each time an input runs and a crash reproduces from its input alone. Include it in a fuzzer's
// own source, never in a library: nothing else may lose its randomness.
#include <cstdint>

#include <openssl/rand.h>

namespace engine::tls13::testing {

class FixedRandom {
 public:
  // Installs the deterministic source for the whole process.
  static void Install() {
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    static RAND_METHOD method = {nullptr, &Bytes, nullptr, nullptr, &Bytes, &Status};
    RAND_set_rand_method(&method);
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  }
  // Starts the stream again from its beginning: call at the start of every input.
  static void Restart() { state_ = 0x9e3779b97f4a7c15ull; }

 private:
  // splitmix64: cheap, and plenty for choosing the same keys every time.
  static int Bytes(unsigned char* out, int n) {
    for (int i = 0; i < n; ++i) {
      if (i % 8 == 0) {
        state_ += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        word_ = z ^ (z >> 31);
      }
      out[i] = static_cast<unsigned char>(word_ >> (8 * (i % 8)));
    }
    return 1;
  }
  static int Status() { return 1; }

  static inline std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
  static inline std::uint64_t word_ = 0;
};

}  // namespace engine::tls13::testing
