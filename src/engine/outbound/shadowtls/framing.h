#pragma once
// ShadowTLS version 3, apart from any I/O: the signed session id of the ClientHello, the rewrite
// of the handshake server's records while the real TLS handshake runs, and the HMAC-tagged
// frames of the data phase. Every HMAC is HMAC-SHA1 keyed with the password and *running*: a tag
// (the first 4 bytes of the digest so far) does not reset it.
// Thread-compatible.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace engine::outbound::shadowtls {

using Bytes = std::vector<std::uint8_t>;
using Tag = std::array<std::uint8_t, 4>;

// Record content types and sizes.
inline constexpr std::uint8_t kChangeCipherSpec = 0x14;
inline constexpr std::uint8_t kAlert = 0x15;
inline constexpr std::uint8_t kHandshake = 0x16;
inline constexpr std::uint8_t kApplicationData = 0x17;
inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kTagSize = 4;
// Payload bytes per data frame, so that frames look like ordinary TLS records.
inline constexpr std::size_t kMaxFramePayload = 16384;
// The longest record body accepted from the peer: a TLS 1.3 record (2^14 + 256) and a tag.
inline constexpr std::size_t kMaxRecordBody = 16384 + 256 + kTagSize;

// The peer broke the record framing or failed an HMAC check.
inline constexpr base::ErrorKind ErrShadowTls{"shadowtls"};

class RunningHmac {
 public:
  // Errors: OpenSSL cannot make HMAC-SHA1.
  static base::Result<RunningHmac> Create(std::string_view password);
  RunningHmac(RunningHmac&&) noexcept;
  RunningHmac& operator=(RunningHmac&&) noexcept;
  ~RunningHmac();

  // A copy of the state (for a state that must fork: H into C and S).
  base::Result<RunningHmac> Clone() const;
  void Update(std::span<const std::uint8_t> data);
  Tag Peek() const;  // the first 4 bytes of the digest so far

 private:
  explicit RunningHmac(EVP_MAC_CTX* ctx) : ctx_(ctx) {}
  EVP_MAC_CTX* ctx_ = nullptr;
};

// The session id tag: HMAC(password) over the ClientHello handshake message whose session id
// (32 bytes at offset 39) ends in four zero bytes. Errors: a message too short to hold it.
base::Result<Tag> SessionIdTag(std::string_view password, std::span<const std::uint8_t> hello);

// One whole record at the start of `in`: the header's length when complete, nullopt when more
// bytes are needed. Errors: a body longer than kMaxRecordBody (checked before anything is
// allocated for it).
base::Result<std::optional<std::size_t>> WholeRecord(std::span<const std::uint8_t> in);

// Client side of the handshake phase: sees each record of the handshake server, as the
// ShadowTLS server forwards it, before the TLS library does.
class HandshakeFilter {
 public:
  explicit HandshakeFilter(std::string password) : password_(std::move(password)) {}
  // Takes the whole record `record` (header and body) and returns what the TLS library is to see:
  // the record unchanged, or an authentic ApplicationData record with its tag dropped and its
  // body unscrambled. Errors: a ServerHello too short to hold its random.
  base::Result<Bytes> Filter(std::span<const std::uint8_t> record);
  // Starts H and the XOR key for the server random `sr` (also done by Filter on a ServerHello).
  base::Result<void> SetServerRandom(std::span<const std::uint8_t> sr);

  bool saw_server_hello() const { return sr_.has_value(); }
  bool tls13() const { return tls13_; }
  // Whether the last ApplicationData record passed its tag.
  bool authorized() const { return authorized_; }
  const std::array<std::uint8_t, 32>& server_random() const { return *sr_; }
  // The handshake HMAC, carried into the data phase. REQUIRES: saw_server_hello().
  RunningHmac TakeH() { return std::move(*h_); }

 private:
  std::string password_;
  std::optional<std::array<std::uint8_t, 32>> sr_;
  std::optional<RunningHmac> h_;
  std::array<std::uint8_t, 32> xor_key_{};
  bool tls13_ = false;
  bool authorized_ = false;
};

// The data phase of one side: frames of this side's writes, checks of the peer's frames.
class DataPhase {
 public:
  // `client`: this side writes with C and reads with S (a server the other way round). `h` is
  // the handshake HMAC that recognises late handshake records (client side; none on a server).
  static base::Result<DataPhase> Create(std::string_view password,
                                        std::span<const std::uint8_t> server_random, bool client,
                                        std::optional<RunningHmac> h);

  // Appends frames carrying `payload` (split at kMaxFramePayload) to `out`.
  void Seal(std::span<const std::uint8_t> payload, Bytes& out);

  enum class Verdict { kData, kSkip };
  // Checks one whole record from the peer. kData: the payload is record[9, end). kSkip: a late
  // handshake record, to drop. Errors (the connection must end, after SendAlertLike): an alert
  // ("shadowtls: peer sent an alert"), another type, a failed tag.
  base::Result<Verdict> Open(std::span<const std::uint8_t> record);

 private:
  DataPhase(RunningHmac mine, RunningHmac theirs, std::optional<RunningHmac> h)
      : mine_(std::move(mine)), theirs_(std::move(theirs)), h_(std::move(h)) {}
  RunningHmac mine_;
  RunningHmac theirs_;
  std::optional<RunningHmac> h_;  // while in ignore mode
};

// The 31-byte record sent on failure: it looks like an encrypted TLS alert.
Bytes AlertLike();

}  // namespace engine::outbound::shadowtls
