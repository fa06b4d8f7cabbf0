#include "engine/tls/mlkem/mlkem.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace engine::tls::mlkem {
namespace {

// ML-KEM-768 parameters.
constexpr std::size_t kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kK = 3;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
constexpr int kDu = 10;
constexpr int kDv = 4;

constexpr std::size_t kPolyBytes = 384;  // ByteEncode12 of one polynomial
constexpr std::size_t kVectorBytes = kPolyBytes * kK;
constexpr std::size_t kPkeEncapsulationKeySize = kVectorBytes + 32;  // ByteEncode12(t) || rho
constexpr std::size_t kCiphertext1Size = 32 * kDu * kK;
// Offsets inside dk = dk_pke || ek || H(ek) || z.
constexpr std::size_t kDkEkOffset = kVectorBytes;
constexpr std::size_t kDkHashOffset = kDkEkOffset + kEncapsulationKeySize;
constexpr std::size_t kDkZOffset = kDkHashOffset + 32;

static_assert(kPkeEncapsulationKeySize == kEncapsulationKeySize);
static_assert(kDkZOffset + 32 == kDecapsulationKeySize);
static_assert(kCiphertext1Size + 32 * kDv == kCiphertextSize);

using Poly = std::array<std::uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;  // Matrix[i][j] is Â[i, j]
using Bytes32 = std::array<std::uint8_t, 32>;

// Wipes a trivially copyable object on every path out of the scope.
template <typename T>
class Wipe {
 public:
  explicit Wipe(T& v) : v_(v) {}
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  ~Wipe() { OPENSSL_cleanse(&v_, sizeof(T)); }

 private:
  T& v_;
};

constexpr std::uint16_t BitRev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return static_cast<std::uint16_t>(r);
}

constexpr std::uint16_t PowZeta(unsigned e) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < e; ++i) r = r * 17 % kQ;  // 17 is the primitive 256th root of unity
  return static_cast<std::uint16_t>(r);
}

// zeta^BitRev7(i), the NTT's twiddle factors.
constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = PowZeta(BitRev7(i));
  return z;
}();

// zeta^(2 BitRev7(i) + 1), the moduli of the degree-2 factors in MultiplyNTTs.
constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = PowZeta(2u * BitRev7(i) + 1u);
  return g;
}();

static_assert(kZetas[1] == 1729 && kGammas[0] == 17);

// Reductions use Barrett's method with one masked correction rather than `%` or `/`, so their
// timing never depends on the (secret) value, whatever the optimisation level.
// REQUIRES: x < 2^24, which covers every product of two reduced coefficients.
std::uint16_t Reduce(std::uint32_t x) {
  const auto quotient = static_cast<std::uint32_t>((std::uint64_t{x} * 5039) >> 24);  // 2^24 / q
  const std::uint32_t r = x - quotient * kQ;                                          // in [0, 2q)
  const std::uint32_t s = r - kQ;
  return static_cast<std::uint16_t>(s + (kQ & (0u - (s >> 31))));
}
std::uint16_t Add(std::uint16_t a, std::uint16_t b) { return Reduce(std::uint32_t{a} + b); }
std::uint16_t Sub(std::uint16_t a, std::uint16_t b) { return Reduce(std::uint32_t{a} + kQ - b); }
std::uint16_t Mul(std::uint16_t a, std::uint16_t b) { return Reduce(std::uint32_t{a} * b); }

void Ntt(Poly& f) {
  std::size_t i = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = kZetas[i++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InverseNtt(Poly& f) {
  std::size_t i = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = kZetas[i--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, 3303);  // 3303 = 128^-1 mod q
}

// acc += a ∘ b in the NTT domain.
void MultiplyAddNtt(Poly& acc, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < 128; ++i) {
    const std::uint16_t a0 = a[2 * i], a1 = a[2 * i + 1];
    const std::uint16_t b0 = b[2 * i], b1 = b[2 * i + 1];
    const std::uint16_t c0 = Add(Mul(a0, b0), Mul(Mul(a1, b1), kGammas[i]));
    const std::uint16_t c1 = Add(Mul(a0, b1), Mul(a1, b0));
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

// ByteEncode_d: 256 d-bit values, least significant bit first.
void Encode(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint16_t c : f) {
    acc |= std::uint32_t{c} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d without the final reduction: values are in [0, 2^d).
void DecodeRaw(const std::uint8_t* in, int d, Poly& f) {
  const std::uint32_t mask = (1u << d) - 1;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto& c : f) {
    while (bits < d) {
      acc |= std::uint32_t{*in++} << bits;
      bits += 8;
    }
    c = static_cast<std::uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// ByteDecode_12: values are reduced mod q.
void Decode12(const std::uint8_t* in, Poly& f) {
  DecodeRaw(in, 12, f);
  for (auto& c : f) c = Reduce(c);
}

// Compress_d(x) = round(2^d x / q) mod 2^d = floor((2^(d+1) x + q) / 2q); q is odd, so there are
// no ties. The division is a multiply by 2^32 / 2q with one masked correction.
std::uint16_t Compress(std::uint16_t x, int d) {
  const std::uint32_t num = (std::uint32_t{x} << (d + 1)) + kQ;
  std::uint32_t quotient = static_cast<std::uint32_t>((std::uint64_t{num} * 645083) >> 32);
  const std::uint32_t r = num - quotient * 2 * kQ;  // in [0, 4q)
  quotient += ((2 * kQ - 1 - r) >> 31);             // +1 when r >= 2q
  return static_cast<std::uint16_t>(quotient & ((1u << d) - 1));
}

// Decompress_d(y) = round(q y / 2^d).
std::uint16_t Decompress(std::uint16_t y, int d) {
  return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// The hash functions, fetched once: OpenSSL 3 looks a legacy EVP_sha3_256() and the like up by
// name at every EVP_DigestInit_ex, and a key generation hashes about thirty times.
struct HashFunctions {
  const EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  const EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  const EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  const EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};
const HashFunctions& Md() {
  static const HashFunctions functions;
  return functions;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One hash or XOF over the concatenation of `parts`; `out_len` bytes of output.
bool Hash(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> parts,
          std::uint8_t* out, std::size_t out_len) {
  if (md == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  for (const auto& p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
  }
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    return EVP_DigestFinalXOF(ctx.get(), out, out_len) == 1;
  }
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx.get(), out, &n) == 1 && n == out_len;
}

// H = SHA3-256.
bool H(std::span<const std::uint8_t> in, std::uint8_t* out) {
  return Hash(Md().sha3_256, {in}, out, 32);
}

// G = SHA3-512, split into two 32-byte halves.
bool G(std::initializer_list<std::span<const std::uint8_t>> parts, Bytes32& a, Bytes32& b) {
  std::array<std::uint8_t, 64> out;
  Wipe wipe_out(out);
  if (!Hash(Md().sha3_512, parts, out.data(), out.size())) return false;
  std::memcpy(a.data(), out.data(), 32);
  std::memcpy(b.data(), out.data() + 32, 32);
  return true;
}

// SampleNTT(rho || j || i): rejection sampling from SHAKE128. OpenSSL 3.0 cannot squeeze a XOF
// incrementally, but a longer output extends a shorter one, so on the (rare) shortfall the
// stream is recomputed at twice the length. Five blocks almost always suffice.
bool SampleNtt(const std::uint8_t* rho, std::uint8_t j, std::uint8_t i, Poly& a) {
  const std::array<std::uint8_t, 2> idx{j, i};
  for (std::size_t len = 168 * 5; len <= 168 * 80; len *= 2) {
    std::vector<std::uint8_t> stream(len);
    if (!Hash(Md().shake128, {std::span(rho, 32), idx}, stream.data(), len)) return false;
    std::size_t n = 0;
    for (std::size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      const std::uint16_t d1 =
          static_cast<std::uint16_t>(stream[p] | ((stream[p + 1] & 0x0f) << 8));
      const std::uint16_t d2 =
          static_cast<std::uint16_t>((stream[p + 1] >> 4) | (stream[p + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return true;
  }
  return false;
}

// Â from rho; transposed when encrypting, which reads Â[j][i] instead.
bool ExpandMatrix(const std::uint8_t* rho, Matrix& a) {
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kK; ++j) {
      if (!SampleNtt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j])) {
        return false;
      }
    }
  }
  return true;
}

// SamplePolyCBD_eta(PRF_eta(s, n)).
bool SampleCbd(const Bytes32& s, std::uint8_t n, int eta, Poly& f) {
  std::array<std::uint8_t, 64 * 3> buf;  // 64 eta bytes, eta <= 3
  Wipe wipe_buf(buf);
  const std::size_t len = 64 * static_cast<std::size_t>(eta);
  const std::array<std::uint8_t, 1> nb{n};
  if (!Hash(Md().shake256, {s, nb}, buf.data(), len)) return false;
  auto bit = [&](std::size_t k) { return static_cast<std::uint32_t>((buf[k / 8] >> (k % 8)) & 1); };
  const auto e = static_cast<std::size_t>(eta);
  for (std::size_t i = 0; i < kN; ++i) {
    std::uint32_t x = 0, y = 0;
    for (std::size_t k = 0; k < e; ++k) {
      x += bit(2 * i * e + k);
      y += bit(2 * i * e + e + k);
    }
    f[i] = Reduce(x + kQ - y);
  }
  return true;
}

// K-PKE.KeyGen(d) written straight into dk[0, 384k) and ek.
bool PkeKeyGen(const Bytes32& d, std::uint8_t* dk_pke, std::uint8_t* ek) {
  Bytes32 rho, sigma;
  Wipe wipe_sigma(sigma);
  const std::array<std::uint8_t, 1> k{static_cast<std::uint8_t>(kK)};
  if (!G({d, k}, rho, sigma)) return false;
  Matrix a;
  if (!ExpandMatrix(rho.data(), a)) return false;
  Vec s, e;
  Wipe wipe_s(s);
  Wipe wipe_e(e);
  std::uint8_t n = 0;
  for (auto& p : s) {
    if (!SampleCbd(sigma, n++, kEta1, p)) return false;
    Ntt(p);
  }
  for (auto& p : e) {
    if (!SampleCbd(sigma, n++, kEta1, p)) return false;
    Ntt(p);
  }
  for (std::size_t i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (std::size_t j = 0; j < kK; ++j) MultiplyAddNtt(t, a[i][j], s[j]);
    Encode(t, 12, ek + i * kPolyBytes);
    Encode(s[i], 12, dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kVectorBytes, rho.data(), 32);
  return true;
}

// K-PKE.Encrypt(ek, m, r). `ek` has passed its checks or comes from our own dk.
bool PkeEncrypt(const std::uint8_t* ek, const Bytes32& m, const Bytes32& r, std::uint8_t* c) {
  Vec t;
  for (std::size_t i = 0; i < kK; ++i) Decode12(ek + i * kPolyBytes, t[i]);
  Matrix a;
  if (!ExpandMatrix(ek + kVectorBytes, a)) return false;
  Vec y, e1;
  Poly e2, mu;
  Wipe wipe_y(y);
  Wipe wipe_e1(e1);
  Wipe wipe_e2(e2);
  Wipe wipe_mu(mu);
  std::uint8_t n = 0;
  for (auto& p : y) {
    if (!SampleCbd(r, n++, kEta1, p)) return false;
    Ntt(p);
  }
  for (auto& p : e1) {
    if (!SampleCbd(r, n++, kEta2, p)) return false;
  }
  if (!SampleCbd(r, n, kEta2, e2)) return false;

  Poly acc;
  Wipe wipe_acc(acc);
  for (std::size_t i = 0; i < kK; ++i) {
    acc.fill(0);
    for (std::size_t j = 0; j < kK; ++j) MultiplyAddNtt(acc, a[j][i], y[j]);
    InverseNtt(acc);
    for (std::size_t x = 0; x < kN; ++x) acc[x] = Compress(Add(acc[x], e1[i][x]), kDu);
    Encode(acc, kDu, c + i * 32 * kDu);
  }

  DecodeRaw(m.data(), 1, mu);
  acc.fill(0);
  for (std::size_t j = 0; j < kK; ++j) MultiplyAddNtt(acc, t[j], y[j]);
  InverseNtt(acc);
  for (std::size_t x = 0; x < kN; ++x) {
    acc[x] = Compress(Add(Add(acc[x], e2[x]), Decompress(mu[x], 1)), kDv);
  }
  Encode(acc, kDv, c + kCiphertext1Size);
  return true;
}

// K-PKE.Decrypt(dk_pke, c) → m.
void PkeDecrypt(const std::uint8_t* dk_pke, const std::uint8_t* c, Bytes32& m) {
  Vec s;
  Poly w, u;
  Wipe wipe_s(s);
  Wipe wipe_w(w);
  Wipe wipe_u(u);
  for (std::size_t i = 0; i < kK; ++i) Decode12(dk_pke + i * kPolyBytes, s[i]);
  w.fill(0);
  for (std::size_t i = 0; i < kK; ++i) {
    DecodeRaw(c + i * 32 * kDu, kDu, u);
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    MultiplyAddNtt(w, s[i], u);
  }
  InverseNtt(w);
  DecodeRaw(c + kCiphertext1Size, kDv, u);
  for (std::size_t x = 0; x < kN; ++x) w[x] = Compress(Sub(Decompress(u[x], kDv), w[x]), 1);
  Encode(w, 1, m.data());
}

// Hides a value from the optimiser so that mask arithmetic stays branch-free.
std::uint8_t ValueBarrier(std::uint8_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

// ByteEncode12(ByteDecode12(ek_t)) == ek_t, i.e. every 12-bit value is below q.
bool ModulusCheck(std::span<const std::uint8_t> ek) {
  Poly p;
  for (std::size_t i = 0; i < kK; ++i) {
    DecodeRaw(ek.data() + i * kPolyBytes, 12, p);
    if (std::any_of(p.begin(), p.end(), [](std::uint16_t c) { return c >= kQ; })) return false;
  }
  return true;
}

base::Error CryptoFailure(std::string_view what) {
  return base::Error(ErrCryptoFailure).Wrap(what);
}

}  // namespace

base::Result<KeyPair> KeyGen(std::span<const std::uint8_t, kSeedSize> d,
                             std::span<const std::uint8_t, kSeedSize> z) {
  Bytes32 d_copy;
  Wipe wipe_d(d_copy);
  std::copy(d.begin(), d.end(), d_copy.begin());
  KeyPair kp;
  std::uint8_t* dk = kp.decapsulation_key.bytes.data();
  if (!PkeKeyGen(d_copy, dk, kp.encapsulation_key.data())) return CryptoFailure("mlkem keygen");
  std::memcpy(dk + kDkEkOffset, kp.encapsulation_key.data(), kEncapsulationKeySize);
  if (!H(kp.encapsulation_key, dk + kDkHashOffset)) return CryptoFailure("mlkem keygen");
  std::copy(z.begin(), z.end(), dk + kDkZOffset);
  return kp;
}

base::Result<KeyPair> KeyGen() {
  std::array<std::uint8_t, 2 * kSeedSize> seeds;
  Wipe wipe_seeds(seeds);
  if (RAND_bytes(seeds.data(), static_cast<int>(seeds.size())) != 1) {
    return CryptoFailure("mlkem keygen");
  }
  return KeyGen(std::span(seeds).first<kSeedSize>(), std::span(seeds).last<kSeedSize>());
}

base::Result<Encapsulation> Encaps(std::span<const std::uint8_t> ek,
                                   std::span<const std::uint8_t, kSeedSize> m) {
  if (ek.size() != kEncapsulationKeySize || !ModulusCheck(ek)) return ErrBadEncapsulationKey;
  Bytes32 msg, h, r;
  Wipe wipe_msg(msg);
  Wipe wipe_r(r);
  std::copy(m.begin(), m.end(), msg.begin());
  if (!H(ek, h.data())) return CryptoFailure("mlkem encaps");
  Encapsulation out;
  Bytes32 k;
  Wipe wipe_k(k);
  if (!G({msg, h}, k, r)) return CryptoFailure("mlkem encaps");
  if (!PkeEncrypt(ek.data(), msg, r, out.ciphertext.data())) return CryptoFailure("mlkem encaps");
  out.shared_secret.bytes = k;
  return out;
}

base::Result<Encapsulation> Encaps(std::span<const std::uint8_t> ek) {
  std::array<std::uint8_t, kSeedSize> m;
  Wipe wipe_m(m);
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) return CryptoFailure("mlkem encaps");
  return Encaps(ek, m);
}

base::Result<SharedSecret> Decaps(std::span<const std::uint8_t> dk,
                                  std::span<const std::uint8_t> c) {
  if (c.size() != kCiphertextSize) return ErrBadCiphertext;
  if (dk.size() != kDecapsulationKeySize) return ErrBadDecapsulationKey;
  const std::span<const std::uint8_t> ek = dk.subspan(kDkEkOffset, kEncapsulationKeySize);
  const std::span<const std::uint8_t> h = dk.subspan(kDkHashOffset, 32);
  const std::span<const std::uint8_t> z = dk.subspan(kDkZOffset, 32);
  // The hash check covers public data only, so an ordinary comparison is fine here.
  Bytes32 ek_hash;
  if (!H(ek, ek_hash.data())) return CryptoFailure("mlkem decaps");
  if (!std::equal(ek_hash.begin(), ek_hash.end(), h.begin())) return ErrBadDecapsulationKey;

  Bytes32 m, hash, k, r, k_bar;
  Wipe wipe_m(m);
  Wipe wipe_k(k);
  Wipe wipe_r(r);
  Wipe wipe_k_bar(k_bar);
  PkeDecrypt(dk.data(), c.data(), m);
  std::copy(h.begin(), h.end(), hash.begin());
  if (!G({m, hash}, k, r)) return CryptoFailure("mlkem decaps");
  if (!Hash(Md().shake256, {z, c}, k_bar.data(), k_bar.size())) {
    return CryptoFailure("mlkem decaps");
  }
  Ciphertext c_prime;
  Wipe wipe_c_prime(c_prime);
  if (!PkeEncrypt(ek.data(), m, r, c_prime.data())) return CryptoFailure("mlkem decaps");

  // Whether c re-encrypts to itself reveals m's validity; compare and select without branching.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kCiphertextSize; ++i)
    diff |= static_cast<std::uint8_t>(c[i] ^ c_prime[i]);
  // keep = 0xff when equal, 0x00 otherwise.
  const std::uint8_t keep =
      ValueBarrier(static_cast<std::uint8_t>(((std::uint32_t{diff} + 0xff) >> 8) - 1));
  SharedSecret out;
  for (std::size_t i = 0; i < kSharedSecretSize; ++i) {
    out.bytes[i] = static_cast<std::uint8_t>((k[i] & keep) | (k_bar[i] & ~keep));
  }
  return out;
}

}  // namespace engine::tls::mlkem
