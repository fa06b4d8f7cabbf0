#pragma once
// The TLS 1.3 record layer's framing and protection (RFC 8446 5): record headers, and the AEAD
// state of one direction (key, IV, sequence number) that seals and opens records in place.
// Pure functions over byte spans; nothing here touches a socket.
// Thread-compatible.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "engine/tls/tls13/key_schedule.h"
#include "engine/tls/tls13/secret_bytes.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace engine::tls13 {

enum class ContentType : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxPlaintext = 1 << 14;
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
inline constexpr std::size_t kAeadTagSize = 16;
// The most a sealed record of a full plaintext takes: header, content, content type, tag.
inline constexpr std::size_t kMaxSealedRecord =
    kRecordHeaderSize + kMaxPlaintext + 1 + kAeadTagSize;

struct RecordHeader {
  std::uint8_t type;
  std::uint16_t version;
  std::uint16_t length;  // of the fragment that follows
};

// Parses the 5 header bytes. Errors (with alerts): an unknown content type or a version whose
// major byte is not 3, i.e. not TLS at all (unexpected_message); a length above kMaxCiphertext
// (record_overflow). The version is otherwise ignored, as RFC 8446 5.1 asks.
base::Result<RecordHeader> ParseRecordHeader(std::span<const std::uint8_t, kRecordHeaderSize> h);

// A record opened by RecordCipher::Open: its real content type and content (padding removed).
struct OpenedRecord {
  ContentType type;
  std::span<std::uint8_t> content;
};

// What RecordCipher::OpenInto found: the real content type and the content's length. The content
// is the first `length` bytes of the head followed by the tail.
struct OpenedLength {
  ContentType type;
  std::size_t length;
};

// One direction's protection: AEAD key and IV from a traffic secret, and the record sequence
// number. The EVP context is set up once per key; sealing and opening only reset the nonce.
class RecordCipher {
 public:
  RecordCipher() = default;
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;
  ~RecordCipher();

  bool active() const { return ctx_ != nullptr; }
  // Keys from `traffic_secret` (RFC 8446 7.3); the sequence number starts at 0.
  base::Result<void> Init(const CipherSuite& suite, std::span<const std::uint8_t> traffic_secret);
  // Moves to the next traffic secret (RFC 8446 7.2, KeyUpdate).
  base::Result<void> Update();

  // Seals `content` with inner type `type` and `padding` zero bytes into `out`: header, then
  // ciphertext and tag. `content` may start at out + kRecordHeaderSize (sealing in place).
  // Returns the record's size. REQUIRES: content.size() <= kMaxPlaintext, and `out` holds
  // kRecordHeaderSize + content + 1 + padding + kAeadTagSize bytes.
  // Errors: the sequence number would wrap; OpenSSL failures.
  base::Result<std::size_t> Seal(ContentType type, std::span<const std::uint8_t> content,
                                 std::size_t padding, std::uint8_t* out);
  // Opens `record` (header and fragment, the fragment no longer than kMaxCiphertext) into `out`,
  // which holds at least the fragment's size minus kAeadTagSize, or in place when `out` is null.
  // Errors with alerts: bad_record_mac (authentication failed or too short), record_overflow
  // (inner plaintext above 2^14 + 1), unexpected_message (no non-zero content type), and a
  // wrapping sequence number.
  base::Result<OpenedRecord> Open(std::span<std::uint8_t> record, std::uint8_t* out = nullptr);
  // Opens `record` out of place into two pieces: the first head.size() bytes of the inner
  // plaintext (fragment minus tag) go to `head`, the rest to `tail`. Since neither overlaps the
  // record, a record that fails to open is left as it was, and the sequence number moves on only
  // when the record authenticates. REQUIRES: head.size() + tail.size() covers the inner
  // plaintext. Errors as Open.
  base::Result<OpenedLength> OpenInto(std::span<const std::uint8_t> record,
                                      std::span<std::uint8_t> head, std::span<std::uint8_t> tail);

  std::uint64_t sequence() const { return seq_; }

 private:
  base::Result<void> SetKeys();
  void Nonce(std::uint8_t* nonce) const;

  const CipherSuite* suite_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  SecretBytes secret_;
  SecretBytes iv_;
  std::uint64_t seq_ = 0;
};

}  // namespace engine::tls13
