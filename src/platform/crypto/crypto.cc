/*
 * Wraps OpenSSL's EVP interface for Ed25519 key loading, signing and verification, SHA-256 and
 * SHA-1 digests, and random bytes, and implements padded standard Base64 by hand. Key objects and
 * digest contexts live in unique_ptrs with deleters, so each early return frees them.
 * Ed25519Generate draws a seed from RandomBytes and derives the pair through Ed25519FromSeed.
 * Base64Decode ignores CR and LF and reports errors as offsets into the original text.
 */
#include "platform/crypto/crypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace platform::crypto {
namespace {

// Deleters that let unique_ptr release OpenSSL objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Each character's index is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet; -1 for anything else, including '=', which the decoder handles before
// calling here.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <std::size_t N>
std::array<std::uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
  // Zero-initialized; N must equal the digest's output size.
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

bool Ed25519Verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  // Ed25519 signatures are 64 bytes, so any other length fails before a key is built.
  if (signature.size() != 64) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 is one-shot in EVP: no digest is named and the whole message goes to EVP_DigestVerify
  // at once.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Only a return of exactly 1 means valid; 0 and negative error codes both give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

base::Result<Ed25519KeyPair> Ed25519FromSeed(const Ed25519Seed& seed) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return base::Error::Msg("ed25519: cannot load private key");
  // The pair keeps its own copy of the seed; the public key is filled below, with len passed in
  // and out.
  Ed25519KeyPair pair{seed, {}};
  std::size_t len = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pair.public_key.data(), &len) != 1 || len != 32) {
    return base::Error::Msg("ed25519: cannot derive public key");
  }
  return pair;
}

base::Result<Ed25519KeyPair> Ed25519Generate() {
  Ed25519Seed seed{};
  if (auto r = RandomBytes(seed); !r) return r.error();
  auto pair = Ed25519FromSeed(seed);
  // The local seed is wiped whether or not derivation succeeded.
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

base::Result<Bytes> Ed25519Sign(const Ed25519Seed& seed, std::string_view message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return base::Error::Msg("ed25519: cannot load private key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return base::Error::Msg("ed25519: cannot start signing");
  }
  // len is in/out and checked afterwards, so a signature of any other length is an error.
  Bytes sig(64);
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return base::Error::Msg("ed25519: signing failed");
  }
  return sig;
}

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  return Digest<32>(EVP_sha256(), data);
}

std::array<std::uint8_t, 20> Sha1(std::string_view data) { return Digest<20>(EVP_sha1(), data); }

base::Result<> RandomBytes(std::span<std::uint8_t> out) {
  // An empty span succeeds without calling RAND_bytes.
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Error::Msg("random source failed");
  }
  return {};
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Every 3 bytes become 4 characters, with partial groups rounded up: 5 bytes reserve (5+2)/3*4 =
  // 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters and "=="; two give three and "=". For "M" (0x4D),
  // 0x4D<<16 yields indexes 19 and 16, so "TQ==".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

base::Result<Bytes> Base64Decode(std::string_view text) {
  // Work on the text without line breaks, remembering where each character stood so that an
  // error can point into the original text.
  std::string clean;
  std::vector<std::size_t> offset;
  clean.reserve(text.size());
  offset.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean.push_back(text[i]);
    offset.push_back(i);
  }
  // Maps a position in clean back to the original text; a position past the end reports
  // text.size().
  auto bad = [&](std::size_t at) {
    const std::size_t where = at < offset.size() ? offset[at] : text.size();
    return base::Error::Msg("illegal base64 data at input byte " + std::to_string(where));
  };
  Bytes out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // A cleaned length that is not a multiple of 4 fails here, pointing just past the end.
      if (i + j >= clean.size()) return bad(clean.size());  // missing padding
      const char c = clean[i + j];
      if (c == '=') {
        // Padding may only fill the last one or two places of the final quantum.
        if (j < 2) return bad(i + j);
        if (j == 2 && (i + 3 >= clean.size() || clean[i + 3] != '=')) return bad(i + j);
        // Padding must end the input; a padded quantum followed by more data fails.
        if (i + 4 != clean.size()) return bad(i + 4);
        pad = static_cast<int>(4 - j);
        break;
      }
      v[j] = Base64Value(c);
      if (v[j] < 0) return bad(i + j);
    }
    // For "TQ==", v[0]=19 and v[1]=16 give (19<<2)|(16>>4) = 77, the byte 'M'. With pad 2 only
    // v[0] and v[1] are set, so only this byte is built.
    out.push_back(static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(((v[1] & 15) << 4) | (v[2] >> 2)));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(((v[2] & 3) << 6) | v[3]));
  }
  return out;
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Differing lengths return early; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::crypto
