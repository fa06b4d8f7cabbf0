/*
 * Builds and parses the Shadowsocks byte stream of one direction, classic or 2022, without doing
 * any I/O. A Writer holds the salt and a sealing Aead: RequestHeader or ResponseHeader comes first
 * and appends the salt and any headers, and Chunks then appends length/payload pairs. Every sealed
 * piece takes the next nonce, so the order of calls fixes the bytes. A Reader walks a state
 * machine: salt, then (2022) a fixed header and a first payload, then alternating lengths and
 * payloads. It opens each unit in place and derives its subkey once the salt arrives. SaltFilter
 * is the replay record that a Reader may share with other connections.
 */
#include "engine/outbound/shadowsocks/codec.h"

#include <algorithm>

#include "engine/core/socks_address.h"

namespace engine::outbound::shadowsocks {
namespace {

// Fixed header types (2022).
constexpr std::uint8_t kClientStream = 0;
// Type byte of a response's fixed header; Reader::Next checks the first opened byte against
// kClientStream or this value, depending on the side it reads.
constexpr std::uint8_t kServerStream = 1;
// Largest difference, in either direction, between a fixed header's time and the reader's clock
// that is still accepted; a header exactly 30 s off passes.
constexpr std::int64_t kMaxSkewSeconds = 30;
// How long SaltFilter keeps a salt: entries strictly older than 60 s are dropped, so one that is
// exactly 60 s old still counts as seen.
constexpr std::int64_t kSaltWindowSeconds = 60;

// Appends the low 16 bits of v, big-endian; higher bits are dropped, so a length must be checked
// against 0xFFFF before it is written.
void PutU16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Appends v as 8 bytes, most significant first; the unsigned cast writes a negative time in two's
// complement.
void PutU64(Bytes& out, std::int64_t v) {
  for (int i = 7; i >= 0; --i) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
  }
}

// Reads 8 big-endian bytes at p; the caller must make sure all 8 are there.
std::uint64_t ReadU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Default clock of a Reader: whole seconds since the Unix epoch, taken from the system clock.
std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::size_t MaxPayload(const Method& method) {
  return method.family == Family::kClassic ? 0x3FFF : 0xFFFF;
}

// Pruning runs under the lock on every call, so the map keeps only salts inside the window as of
// the latest call. emplace fails and the result is false when the same bytes are already present,
// and the older time is kept.
bool SaltFilter::Add(std::span<const std::uint8_t> salt, std::int64_t now_unix) {
  std::lock_guard lock(mu_);
  std::erase_if(seen_,
                [now_unix](const auto& e) { return now_unix - e.second > kSaltWindowSeconds; });
  return seen_.emplace(std::string(salt.begin(), salt.end()), now_unix).second;
}

// Derives this direction's subkey from the master key and salt and keeps a sealing Aead whose
// nonce starts at zero; the salt is copied so the header calls can emit it first.
base::Result<Writer> Writer::Create(const Method& method, std::span<const std::uint8_t> master_key,
                                    std::span<const std::uint8_t> salt) {
  base::Result<Bytes> key = Subkey(method, master_key, salt);
  if (!key) return key.error();
  base::Result<Aead> aead = Aead::Create(method, *key, true);
  if (!aead) return aead.error();
  return Writer(method, Bytes(salt.begin(), salt.end()), std::move(*aead));
}

// Grows out by the plaintext plus one tag and seals into the new tail, using one nonce per call;
// for example, 2 plain bytes add 18.
base::Result<void> Writer::SealTo(std::span<const std::uint8_t> plain, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  return aead_.Seal(plain, out.data() + at);
}

base::Result<void> Writer::RequestHeader(const Destination& dest,
                                         std::span<const std::uint8_t> payload,
                                         std::int64_t now_unix,
                                         std::span<const std::uint8_t> padding, Bytes& out) {
  // The SOCKS-form address begins the first plaintext in both families.
  std::string address;
  if (base::Result<void> r = AppendSocksAddress(dest, address); !r) return r;
  out.insert(out.end(), salt_.begin(), salt_.end());
  Bytes plain(address.begin(), address.end());
  // Classic: the address and payload go out as ordinary chunks, so a payload longer than the room
  // left spills into further length/payload pairs.
  if (method_->family == Family::kClassic) {
    plain.insert(plain.end(), payload.begin(), payload.end());
    return Chunks(plain, out);
  }
  PutU16(plain, padding.size());  // the variable header: address, padding, payload
  plain.insert(plain.end(), padding.begin(), padding.end());
  plain.insert(plain.end(), payload.begin(), payload.end());
  // The variable header must fit the fixed header's 16-bit length field; when it does not, the
  // salt has already been appended to out.
  if (plain.size() > 0xFFFF) return base::Error::Msg("shadowsocks: request header too long");
  // Fixed header, 11 bytes before its tag: type 0, an 8-byte time and the 2-byte length of the
  // variable header. It is sealed first, so it takes nonce 0 and the variable header takes nonce
  // 1.
  Bytes fixed;
  fixed.push_back(kClientStream);
  PutU64(fixed, now_unix);
  PutU16(fixed, plain.size());
  if (base::Result<void> r = SealTo(fixed, out); !r) return r;
  return SealTo(plain, out);
}

base::Result<void> Writer::ResponseHeader(std::span<const std::uint8_t> request_salt,
                                          std::span<const std::uint8_t> payload,
                                          std::int64_t now_unix, Bytes& out) {
  out.insert(out.end(), salt_.begin(), salt_.end());
  // Classic responses carry no header, only the salt followed by chunks; an empty payload writes
  // just the salt.
  if (method_->family == Family::kClassic) return Chunks(payload, out);
  if (payload.size() > 0xFFFF) return base::Error::Msg("shadowsocks: first payload too long");
  // Response fixed header: type 1, the time, the request's salt and the first payload's length, so
  // a client can match the answer to its own request.
  Bytes fixed;
  fixed.push_back(kServerStream);
  PutU64(fixed, now_unix);
  fixed.insert(fixed.end(), request_salt.begin(), request_salt.end());
  PutU16(fixed, payload.size());
  if (base::Result<void> r = SealTo(fixed, out); !r) return r;
  return SealTo(payload, out);
}

base::Result<void> Writer::Chunks(std::span<const std::uint8_t> data, Bytes& out) {
  const std::size_t max = MaxPayload(*method_);
  // Reserves room for one sealed length and one payload tag per chunk, plus one spare chunk. For
  // 40000 bytes with a max of 16383: 40000/16383+1 = 3 chunks, so 40000 + 3*34 = 40102 bytes.
  out.reserve(out.size() + data.size() + (data.size() / max + 1) * (2 + 2 * kTagSize));
  while (!data.empty()) {
    // Each chunk's length is sealed on its own and takes one nonce, and its payload takes the
    // next; empty data appends nothing.
    const std::size_t n = std::min(max, data.size());
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n & 0xff)};
    if (base::Result<void> r = SealTo(length, out); !r) return r;
    if (base::Result<void> r = SealTo(data.first(n), out); !r) return r;
    data = data.subspan(n);
  }
  return {};
}

// now_unix falls back to SystemNow when the options hold no clock; the master key is copied, so
// the caller's span need not outlive the reader.
Reader::Reader(const Method& method, std::span<const std::uint8_t> master_key, Options options)
    : method_(&method),
      requests_(options.requests),
      master_key_(master_key.begin(), master_key.end()),
      request_salt_(std::move(options.request_salt)),
      salts_(options.salts),
      now_unix_(options.now_unix ? std::move(options.now_unix) : SystemNow) {}

base::Result<Reader::Step> Reader::Next(std::span<std::uint8_t> in) {
  // A salt is as long as the method's key.
  const std::size_t salt_size = method_->key_size;
  std::size_t unit = 0;
  switch (state_) {
    case State::kSalt:
      unit = salt_size;
      break;
    case State::kFixedHeader:
      // Fixed-header unit including its tag: 27 bytes for a request, while a response also carries
      // the request's salt, giving 43 bytes with a 16-byte salt.
      unit = requests_ ? 1 + 8 + 2 + kTagSize : 1 + 8 + salt_size + 2 + kTagSize;
      break;
    case State::kLength:
      unit = 2 + kTagSize;
      break;
    case State::kFirstPayload:
    case State::kPayload:
      // payload_ was set by the preceding length or fixed header; a zero length still needs the
      // 16-byte tag.
      unit = payload_ + kTagSize;
      break;
  }
  Step step;
  // A short input leaves the state untouched, so the caller can call again with more bytes from
  // the same start.
  if (in.size() < unit) {
    step.need = unit;
    return step;
  }
  step.consumed = unit;
  const std::span<std::uint8_t> data = in.first(unit);
  if (state_ == State::kSalt) {
    // The replay check runs before any subkey is derived, so a repeated salt fails at once;
    // without a filter no check is made.
    if (salts_ != nullptr && !salts_->Add(data, now_unix_())) return ErrReplayedSalt;
    base::Result<Bytes> key = Subkey(*method_, master_key_, data);
    if (!key) return key.error();
    base::Result<Aead> aead = Aead::Create(*method_, *key, false);
    if (!aead) return aead.error();
    aead_.emplace(std::move(*aead));
    salt_.assign(data.begin(), data.end());
    // Classic streams go straight to length/payload pairs.
    state_ = method_->family == Family::k2022 ? State::kFixedHeader : State::kLength;
    return step;
  }
  // Every unit after the salt is opened in place with the next nonce, so the tag check also
  // rejects units that are reordered or dropped.
  if (base::Result<void> r = aead_->Open(data, data.data()); !r) return r.error();
  const std::span<std::uint8_t> plain = data.first(unit - kTagSize);
  switch (state_) {
    case State::kFixedHeader: {
      // A reader of requests expects type 0, and a reader of responses expects type 1.
      const std::uint8_t want = requests_ ? kClientStream : kServerStream;
      if (plain[0] != want) {
        return base::Error(ErrBadFrame, "shadowsocks: header of type " + std::to_string(plain[0]) +
                                            ", want " + std::to_string(want));
      }
      // The time sits in bytes 1 to 8. With a clock of 1700000032, a time of 1700000001 is 31 s
      // behind and is refused.
      const auto time = static_cast<std::int64_t>(ReadU64(plain.data() + 1));
      const std::int64_t now = now_unix_();
      if (time > now + kMaxSkewSeconds || time < now - kMaxSkewSeconds) {
        return base::Error(ErrClockSkew, std::string(ErrClockSkew.text) + " (server " +
                                             std::to_string(time) + ", here " +
                                             std::to_string(now) + ")");
      }
      // In a request header, bytes 9 and 10 give the length of the variable header, which is read
      // next as the first payload.
      if (requests_) {
        payload_ = static_cast<std::size_t>(plain[9] << 8 | plain[10]);
        state_ = State::kFirstPayload;
        return step;
      }
      // In a response header, the echoed salt starts at byte 9 and must equal the request salt
      // from Options; the first payload's length follows it.
      if (!std::equal(request_salt_.begin(), request_salt_.end(), plain.begin() + 9,
                      plain.begin() + 9 + static_cast<std::ptrdiff_t>(salt_size))) {
        return base::Error(ErrBadFrame, "shadowsocks: response names another request");
      }
      payload_ = static_cast<std::size_t>(plain[9 + salt_size] << 8 | plain[10 + salt_size]);
      state_ = State::kFirstPayload;
      return step;
    }
    case State::kLength:
      // The length is checked before the reader waits for the payload: 0x4000 exceeds the classic
      // maximum of 0x3FFF, and a 2022 length can never exceed 0xFFFF.
      payload_ = static_cast<std::size_t>(plain[0] << 8 | plain[1]);
      if (payload_ > MaxPayload(*method_)) {
        return base::Error(ErrBadFrame, "shadowsocks: chunk length " + std::to_string(payload_) +
                                            " exceeds " + std::to_string(MaxPayload(*method_)));
      }
      state_ = State::kPayload;
      return step;
    case State::kFirstPayload:
    case State::kPayload:
      // plain points into the caller's input; header marks a request's variable header, which
      // holds the address. After any payload, the next unit is a length.
      step.plain = plain;
      step.header = requests_ && state_ == State::kFirstPayload;
      state_ = State::kLength;
      return step;
    // The salt state returns before the open above.
    case State::kSalt:
      break;
  }
  return step;
}

}  // namespace engine::outbound::shadowsocks
