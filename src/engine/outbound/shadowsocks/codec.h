#pragma once
// The Shadowsocks framing of one connection, apart from any I/O, so that it can be checked
// against known bytes and fuzzed.
//
// Client to server: salt, then (classic) sealed length/payload pairs whose first payload starts
// with the target address, or (2022) a sealed fixed header (type 0, time, length of the variable
// header), a sealed variable header (address, padding, initial payload) and then length/payload
// pairs. Server to client: salt, then (2022 only) a sealed fixed header (type 1, time, the
// request's salt, length of the first payload) and the first payload, then length/payload pairs.
// Thread-compatible.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "engine/core/destination.h"
#include "engine/outbound/shadowsocks/cipher.h"

namespace engine::outbound::shadowsocks {

// The largest payload of one chunk: 0x3FFF for classic methods (the two high bits of the length
// are reserved), 0xFFFF for 2022 ones.
std::size_t MaxPayload(const Method& method);

// The response's time is more than 30 s away from this machine's clock (2022).
inline constexpr base::ErrorKind ErrClockSkew{
    "shadowsocks: server time differs from this machine's clock by more than 30 s"};
// A response salt seen within the last 60 s came again (2022): a replay.
inline constexpr base::ErrorKind ErrReplayedSalt{"shadowsocks: repeated server salt (replay)"};

// The server closed the connection before its salt: what a wrong password or method looks like.
inline constexpr base::ErrorKind ErrNoAnswer{
    "shadowsocks: server closed the connection without answering (wrong password or method?)"};

// Response salts of the last 60 s, shared by the connections of one outbound (2022).
// Thread-safe.
class SaltFilter {
 public:
  // False when `salt` was seen within the window; remembers it otherwise.
  bool Add(std::span<const std::uint8_t> salt, std::int64_t now_unix);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> seen_;  // guarded by mu_: salt -> time
};

// Seals one direction: the request (client) or the response (server, for test servers).
class Writer {
 public:
  // Errors: subkey derivation and cipher set-up.
  static base::Result<Writer> Create(const Method& method,
                                            std::span<const std::uint8_t> master_key,
                                            std::span<const std::uint8_t> salt);

  // The start of the stream: salt, and the address with `payload` (classic: the first
  // length/payload pair; 2022: both headers with `padding` in the variable header, which must
  // not be empty when `payload` is). `payload` fits one chunk (at most MaxPayload minus the
  // header for 2022, enforced by the caller). Errors: an address that cannot be encoded.
  base::Result<void> RequestHeader(const Destination& dest, std::span<const std::uint8_t> payload,
                                   std::int64_t now_unix, std::span<const std::uint8_t> padding,
                                   Bytes& out);
  // The start of a response: salt, then (2022) the fixed header naming `request_salt` and
  // `payload` as the first payload, or (classic) `payload` as chunks.
  base::Result<void> ResponseHeader(std::span<const std::uint8_t> request_salt,
                                    std::span<const std::uint8_t> payload, std::int64_t now_unix,
                                    Bytes& out);
  // Appends length/payload pairs for `data` (split at MaxPayload).
  base::Result<void> Chunks(std::span<const std::uint8_t> data, Bytes& out);

  const Bytes& salt() const { return salt_; }

 private:
  Writer(const Method& method, Bytes salt, Aead aead)
      : method_(&method), salt_(std::move(salt)), aead_(std::move(aead)) {}
  base::Result<void> SealTo(std::span<const std::uint8_t> plain, Bytes& out);

  const Method* method_;
  Bytes salt_;
  Aead aead_;
};

// Opens one direction, one unit at a time, in place: the response (client) or the request
// (server, for test servers and fuzzing).
class Reader {
 public:
  struct Options {
    bool requests = false;  // reads a request stream (the server's side)
    Bytes request_salt;  // 2022 responses: what the response must echo
    SaltFilter* salts = nullptr;                 // 2022: replay filter; none when null
    std::function<std::int64_t()> now_unix;      // 2022: the clock; the system's when empty
  };
  Reader(const Method& method, std::span<const std::uint8_t> master_key, Options options);

  struct Step {
    std::size_t consumed = 0;             // bytes of the input this step used
    std::span<std::uint8_t> plain;        // payload opened in place inside the input
    std::size_t need = 0;                 // when nothing was consumed: bytes the step needs
    bool header = false;                  // 2022 requests: `plain` is the variable header
  };
  // Takes the next unit (salt, header, length or payload) from the start of `in`, opening it in
  // place. The salt is also what a request's reader learns `salt()` from. Consumes nothing and sets `need` when `in` is shorter than the unit. Errors:
  // ErrAuthFailed, ErrBadFrame, ErrClockSkew, ErrReplayedSalt; the reader is unusable after one.
  base::Result<Step> Next(std::span<std::uint8_t> in);

  bool requests() const { return requests_; }
  // The salt read so far (empty before it).
  const Bytes& salt() const { return salt_; }
  // The longest unit Next may need in one piece.
  std::size_t MaxUnit() const { return 2 + kTagSize + MaxPayload(*method_) + kTagSize; }

 private:
  enum class State { kSalt, kFixedHeader, kFirstPayload, kLength, kPayload };

  const Method* method_;
  bool requests_;
  Bytes master_key_;
  Bytes request_salt_;
  SaltFilter* salts_;
  std::function<std::int64_t()> now_unix_;
  std::optional<Aead> aead_;
  Bytes salt_;
  State state_ = State::kSalt;
  std::size_t payload_ = 0;  // length of the next payload
};

}  // namespace engine::outbound::shadowsocks
