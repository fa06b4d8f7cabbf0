/*
 * Parses record headers and protects one direction of TLS 1.3 records with an AEAD context from
 * OpenSSL. Init stores the suite and a copy of the traffic secret, and SetKeys derives the key and
 * IV from that secret, loads the key into a context that is kept for later records, and resets the
 * sequence number; Update derives the next secret and runs SetKeys again. Seal and OpenInto build
 * each record's nonce from the IV and the sequence number, use the 5-byte header as additional
 * data, and advance the sequence number only after success. Open is OpenInto with the whole inner
 * plaintext as head and no tail.
 */
#include "engine/tls/tls13/record.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "engine/tls/tls13/alert.h"

namespace engine::tls13 {
namespace {

using base::Error;
using base::Result;

// Length of both the IV derived in SetKeys and the per-record nonce; it is also set on the context
// as the AEAD IV length.
constexpr std::size_t kNonceSize = 12;

// Clears OpenSSL's error queue so a stale entry cannot be picked up by a later OpenSSL call; the
// returned message carries no OpenSSL detail.
Error CryptoError(std::string_view what) {
  ERR_clear_error();
  return Error::Msg("tls: " + std::string(what) + " failed");
}

}  // namespace

Result<RecordHeader> ParseRecordHeader(std::span<const std::uint8_t, kRecordHeaderSize> h) {
  // Both 16-bit fields are big-endian: bytes 17 03 03 00 20 give type 23, version 0x0303, length
  // 32.
  RecordHeader r{h[0], static_cast<std::uint16_t>(h[1] << 8 | h[2]),
                 static_cast<std::uint16_t>(h[3] << 8 | h[4])};
  // Only types 20 to 23 and a major version byte of 3 pass; the minor byte is never checked, so 03
  // 01 and 03 03 are both accepted.
  if (r.type < 20 || r.type > 23 || h[1] != 3) {
    return Fatal(AlertDescription::kUnexpectedMessage,
                 "the server's answer is not TLS (record header " + std::to_string(h[0]) + " " +
                     std::to_string(h[1]) + " " + std::to_string(h[2]) + ")");
  }
  // kMaxCiphertext is 2^14 + 256 = 16640 bytes.
  if (r.length > kMaxCiphertext) {
    return Fatal(AlertDescription::kRecordOverflow,
                 "record of " + std::to_string(r.length) + " bytes exceeds the limit");
  }
  return r;
}

RecordCipher::~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }

Result<void> RecordCipher::Init(const CipherSuite& suite,
                                std::span<const std::uint8_t> traffic_secret) {
  // Only a pointer is kept, so the CipherSuite must outlive this cipher; Update and SetKeys
  // dereference it.
  suite_ = &suite;
  // The secret is kept because Update derives the next one from it.
  secret_ = SecretBytes(traffic_secret);
  return SetKeys();
}

Result<void> RecordCipher::Update() {
  // suite_ is set only by Init, so this catches Update before any keys.
  if (suite_ == nullptr) return Error::Msg("tls: key update before keys");
  // The next secret has the hash's length; assigning it to secret_ wipes the previous one.
  Result<SecretBytes> next =
      HkdfExpandLabel(*suite_, secret_, "traffic upd", {}, suite_->hash_size);
  if (!next) return next.error();
  secret_ = std::move(*next);
  return SetKeys();
}

Result<void> RecordCipher::SetKeys() {
  Result<SecretBytes> key = HkdfExpandLabel(*suite_, secret_, "key", {}, suite_->key_size);
  if (!key) return key.error();
  Result<SecretBytes> iv = HkdfExpandLabel(*suite_, secret_, "iv", {}, kNonceSize);
  if (!iv) return iv.error();
  // Allocated on the first key only; after an Update the same context is set up again with the new
  // key.
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  // The cipher and key are set once; each record sets only its nonce. Encryption and
  // decryption share the setup: a direction's context is used for one of them only.
  if (ctx_ == nullptr ||
      EVP_CipherInit_ex(ctx_, suite_->aead, nullptr, nullptr, nullptr, -1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key->data(), nullptr, -1) != 1) {
    // Freeing the context makes active() false, and Seal and OpenInto then refuse with an error.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    return CryptoError("record keys");
  }
  // The IV and sequence number change only after the context accepted the new key; a new key
  // starts again at sequence 0.
  iv_ = std::move(*iv);
  seq_ = 0;
  return {};
}

void RecordCipher::Nonce(std::uint8_t* nonce) const {
  // The 64-bit sequence number, left-padded to the IV's length, XORed with the IV.
  std::memcpy(nonce, iv_.data(), kNonceSize);
  // Only the last 8 nonce bytes change, most significant byte first; with seq_ = 1 only the final
  // IV byte is flipped by 1, and the first 4 IV bytes are never changed.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kNonceSize - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
}

Result<std::size_t> RecordCipher::Seal(ContentType type, std::span<const std::uint8_t> content,
                                       std::size_t padding, std::uint8_t* out) {
  if (ctx_ == nullptr) return Error::Msg("tls: seal without keys");
  // Refusing at the maximum keeps the counter from wrapping back to 0 and repeating a nonce under
  // the same key.
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) {
    return Error::Msg("tls: record sequence number exhausted");
  }
  // Inner plaintext is content, one real type byte, then zero padding; 100 bytes of content with
  // padding 0 give inner 101, fragment 117, and a 122-byte record.
  const std::size_t inner = content.size() + 1 + padding;
  if (inner > kMaxPlaintext + 1) return Error::Msg("tls: record too large");
  const std::size_t fragment = inner + kAeadTagSize;
  // The outer header always says application_data with version 03 03; the real type travels
  // encrypted inside.
  out[0] = static_cast<std::uint8_t>(ContentType::kApplicationData);
  out[1] = 3;
  out[2] = 3;
  // The length fits 16 bits because inner is at most 2^14 + 1, so the fragment is at most 16401.
  out[3] = static_cast<std::uint8_t>(fragment >> 8);
  out[4] = static_cast<std::uint8_t>(fragment);
  std::array<std::uint8_t, kNonceSize> nonce;
  Nonce(nonce.data());
  // Padding is fed from this 256-byte block of zeros in pieces; padding 300 is encrypted as 256
  // then 44 bytes.
  static constexpr std::uint8_t kZeros[256] = {};
  std::uint8_t* p = out + kRecordHeaderSize;
  int n = 0;
  // The header is written into `out` first because it is the additional data, passed with a null
  // output pointer.
  bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx_, nullptr, &n, out, kRecordHeaderSize) == 1;
  // Content may already sit at out + 5; the update writes ciphertext over it in place.
  if (ok && !content.empty()) {
    ok = EVP_EncryptUpdate(ctx_, p, &n, content.data(), static_cast<int>(content.size())) == 1;
    p += n;
  }
  const std::uint8_t type_byte = static_cast<std::uint8_t>(type);
  if (ok) {
    ok = EVP_EncryptUpdate(ctx_, p, &n, &type_byte, 1) == 1;
    p += n;
  }
  for (std::size_t left = padding; ok && left > 0;) {
    const std::size_t take = std::min(left, sizeof(kZeros));
    ok = EVP_EncryptUpdate(ctx_, p, &n, kZeros, static_cast<int>(take)) == 1;
    p += n;
    left -= take;
  }
  if (ok) {
    ok = EVP_EncryptFinal_ex(ctx_, p, &n) == 1;
    p += n;
  }
  if (ok) {
    // The ciphertext must be exactly inner bytes long, so the tag lands right after it, filling
    // the kAeadTagSize bytes counted in the header.
    ok = static_cast<std::size_t>(p - out) == kRecordHeaderSize + inner &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, p) == 1;
  }
  if (!ok) return CryptoError("record encryption");
  // Reached only on success, so a failed seal leaves the sequence number for a retry.
  ++seq_;
  // Header plus inner plus tag, matching the length written into the header.
  return kRecordHeaderSize + fragment;
}

// Open uses this in place too: its head is then the record's own fragment, which OpenSSL allows.
Result<OpenedLength> RecordCipher::OpenInto(std::span<const std::uint8_t> record,
                                            std::span<std::uint8_t> head,
                                            std::span<std::uint8_t> tail) {
  if (ctx_ == nullptr) return Error::Msg("tls: open without keys");
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) {
    return Fatal(AlertDescription::kInternalError, "record sequence number exhausted");
  }
  // The smallest valid record is 22 bytes: header, one type byte, and the tag.
  if (record.size() < kRecordHeaderSize + 1 + kAeadTagSize ||
      record.size() > kRecordHeaderSize + kMaxCiphertext) {
    return Fatal(AlertDescription::kBadRecordMac, "bad record length");
  }
  const std::uint8_t* const in = record.data() + kRecordHeaderSize;
  const std::size_t inner = record.size() - kRecordHeaderSize - kAeadTagSize;
  // With inner 1000 and a 600-byte head, 600 bytes go to head and 400 to tail; a 2000-byte head
  // takes all 1000 and the tail gets none.
  const std::size_t head_len = std::min(head.size(), inner);
  const std::size_t tail_len = inner - head_len;
  // This check yields a plain error without an alert, and it runs before anything is decrypted.
  if (tail.size() < tail_len) return Error::Msg("tls: no room to open a record");
  // The tag is copied by the context, which takes it through a non-const pointer.
  std::array<std::uint8_t, kAeadTagSize> tag;
  std::memcpy(tag.data(), in + inner, kAeadTagSize);
  std::array<std::uint8_t, kNonceSize> nonce;
  Nonce(nonce.data());
  // Receives whatever the final decryption call writes; the plaintext has already gone to head and
  // tail.
  std::array<std::uint8_t, EVP_MAX_BLOCK_LENGTH> final_out;
  int n = 0;
  // The received header, exactly as it arrived, is the additional data, so any change to it fails
  // authentication.
  bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx_, nullptr, &n, record.data(), kRecordHeaderSize) == 1;
  if (ok && head_len > 0) {
    ok = EVP_DecryptUpdate(ctx_, head.data(), &n, in, static_cast<int>(head_len)) == 1 &&
         static_cast<std::size_t>(n) == head_len;
  }
  if (ok && tail_len > 0) {
    ok = EVP_DecryptUpdate(ctx_, tail.data(), &n, in + head_len, static_cast<int>(tail_len)) == 1 &&
         static_cast<std::size_t>(n) == tail_len;
  }
  // Plaintext is already in head and tail before the tag is checked, so on failure their contents
  // must not be used.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx_, final_out.data(), &n) == 1;
  if (!ok) {
    ERR_clear_error();
    return Fatal(AlertDescription::kBadRecordMac, "bad record mac");
  }
  // The sequence number advances once the record authenticates, even when the checks below then
  // reject it.
  ++seq_;
  if (inner > kMaxPlaintext + 1) {
    return Fatal(AlertDescription::kRecordOverflow, "decrypted record too large");
  }
  // The content type is the last non-zero byte; zeros after it are padding.
  std::size_t end = inner;
  // Reads index i across the split, from head first and then from tail.
  auto at = [&](std::size_t i) { return i < head_len ? head[i] : tail[i - head_len]; };
  while (end > 0 && at(end - 1) == 0) --end;
  // An inner plaintext of all zeros has no content type.
  if (end == 0) return Fatal(AlertDescription::kUnexpectedMessage, "record without content type");
  // Inner bytes 'h' 'i' 17 00 00 give end 3, type 23, and content length 2.
  return OpenedLength{static_cast<ContentType>(at(end - 1)), end - 1};
}

Result<OpenedRecord> RecordCipher::Open(std::span<std::uint8_t> record, std::uint8_t* out) {
  // Checking header plus tag first keeps the inner size below from underflowing; OpenInto then
  // requires one more byte.
  if (record.size() < kRecordHeaderSize + kAeadTagSize) {
    return Fatal(AlertDescription::kBadRecordMac, "bad record length");
  }
  // With a null `out` the plaintext overwrites the fragment right after the header.
  std::uint8_t* const body = out != nullptr ? out : record.data() + kRecordHeaderSize;
  const std::size_t inner = record.size() - kRecordHeaderSize - kAeadTagSize;
  // The head covers the whole inner plaintext, so the empty tail is never written.
  Result<OpenedLength> opened = OpenInto(record, std::span(body, inner), {});
  if (!opened) return opened.error();
  // The content points into `body`, so it lives only as long as the record or `out` buffer does.
  return OpenedRecord{opened->type, std::span(body, opened->length)};
}

}  // namespace engine::tls13
