// Feeds arbitrary bytes to Encaps as an encapsulation key and to Decaps as a ciphertext (and,
// when long enough, as a decapsulation key followed by a ciphertext). Nothing may crash; malformed
// sizes must come back as errors.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/tls/mlkem/mlkem.h"

namespace mlkem = engine::tls::mlkem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mlkem::KeyPair kKeys = [] {
    const std::array<std::uint8_t, 32> d{1}, z{2};
    auto kp = mlkem::KeyGen(d, z);
    if (!kp) __builtin_trap();
    return *kp;
  }();
  const std::span<const std::uint8_t> in(data, size);
  const std::array<std::uint8_t, 32> m{3};

  auto enc = mlkem::Encaps(in, m);
  if (enc.has_value() && size != mlkem::kEncapsulationKeySize) __builtin_trap();

  auto dec = mlkem::Decaps(kKeys.decapsulation_key.bytes, in);
  if (dec.has_value() != (size == mlkem::kCiphertextSize)) __builtin_trap();

  if (size >= mlkem::kDecapsulationKeySize) {
    auto r = mlkem::Decaps(in.first(mlkem::kDecapsulationKeySize),
                           in.subspan(mlkem::kDecapsulationKeySize));
    (void)r;
  }
  return 0;
}
