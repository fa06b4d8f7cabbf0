/*
 * Implements ShadowTLS v3 record handling on OpenSSL's HMAC. RunningHmac wraps one MAC context and
 * takes each tag from a finalised duplicate, so the original keeps accumulating input. On the
 * client, HandshakeFilter watches the handshake server's records: a ServerHello seeds H and the
 * XOR key from the server random, after which tagged ApplicationData records are checked against H
 * and unscrambled. DataPhase then forks two HMACs from the server random plus 'C' or 'S', and Seal
 * and Open chain each tag into the next, so frames verify only in order. WholeRecord cuts a byte
 * stream into records before any of these see them.
 */
#include "engine/outbound/shadowtls/framing.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto/crypto.h"

namespace engine::outbound::shadowtls {
namespace {

// 39 = 4-byte handshake header + 2-byte version + 32-byte random + 1 session-id length byte, so
// the session id itself starts here.
constexpr std::size_t kSessionIdOffset = 39;
constexpr std::size_t kSessionIdSize = 32;
constexpr std::uint8_t kServerHello = 0x02;
constexpr std::uint16_t kSupportedVersions = 43;
constexpr std::uint16_t kTls13 = 0x0304;

base::Error Fail(std::string what) {
  return base::Error(ErrShadowTls, "shadowtls: " + std::move(what));
}

// Big-endian 16-bit read; the caller must have checked that both bytes are in range.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The length goes big-endian into the 16-bit field after legacy version 3,3; for example 16388
// becomes 0x40 0x04.
void PutHeader(Bytes& out, std::uint8_t type, std::size_t length) {
  out.push_back(type);
  out.push_back(0x03);
  out.push_back(0x03);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xff));
}

// Whether a ServerHello body (after the 4-byte handshake header) selects TLS 1.3.
bool SelectsTls13(std::span<const std::uint8_t> msg) {
  // Skips the handshake header, version and random to reach the session id length byte at offset
  // 38.
  std::size_t at = 4 + 2 + 32;
  if (msg.size() < at + 1) return false;
  // Jumping over the session id by its own length byte, then the 2-byte cipher suite and 1-byte
  // compression method, lands on the extensions length.
  at += 1 + msg[at];           // session id
  at += 2 + 1;                 // cipher suite, compression
  if (msg.size() < at + 2) return false;
  // Clamping to the message size keeps an oversized extensions length from carrying reads past the
  // buffer.
  const std::size_t end = std::min(msg.size(), at + 2 + U16(msg.data() + at));
  at += 2;
  while (at + 4 <= end) {
    const std::uint16_t type = U16(msg.data() + at);
    const std::size_t len = U16(msg.data() + at + 2);
    at += 4;
    if (at + len > end) return false;
    // Only a supported_versions extension holding exactly the single version 0x0304 counts; a
    // malformed or missing one gives false.
    if (type == kSupportedVersions) return len == 2 && U16(msg.data() + at) == kTls13;
    at += len;
  }
  return false;
}

}  // namespace

// The context is wrapped in `hmac` before init, so a failed init still frees it through the
// destructor on return.
base::Result<RunningHmac> RunningHmac::Create(std::string_view password) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return Fail("HMAC unavailable");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (ctx == nullptr) return Fail("HMAC unavailable");
  RunningHmac hmac(ctx);
  // OSSL_PARAM_construct_utf8_string takes a mutable char pointer, hence the array; size 0 lets
  // OpenSSL take the length from the terminator.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                   params) != 1) {
    return Fail("HMAC init");
  }
  return hmac;
}

// Moves hand over the context and null the source, so only one object owns and frees a given
// context.
RunningHmac::RunningHmac(RunningHmac&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }

// The self-check keeps `x = std::move(x)` from freeing the context it would then keep.
RunningHmac& RunningHmac::operator=(RunningHmac&& o) noexcept {
  if (this != &o) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

RunningHmac::~RunningHmac() { EVP_MAC_CTX_free(ctx_); }

// Duplicates the context with its accumulated input, so the copy and the original continue
// independently.
base::Result<RunningHmac> RunningHmac::Clone() const {
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
  if (copy == nullptr) return Fail("HMAC copy");
  return RunningHmac(copy);
}

void RunningHmac::Update(std::span<const std::uint8_t> data) {
  EVP_MAC_update(ctx_, data.data(), data.size());
}

// Finalising a duplicate leaves ctx_ open for further Update calls, which is what keeps the HMAC
// running; only the first 4 of the 20 SHA-1 digest bytes are kept.
Tag RunningHmac::Peek() const {
  Tag tag{};
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
  if (copy == nullptr) return tag;  // an all-zero tag never matches a real one by chance alone
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  EVP_MAC_final(copy, digest, &len, sizeof digest);
  EVP_MAC_CTX_free(copy);
  std::copy_n(digest, tag.size(), tag.begin());
  return tag;
}

base::Result<Tag> SessionIdTag(std::string_view password, std::span<const std::uint8_t> hello) {
  // The length byte just before the session id must be 32 and the whole id must fit, so hello[38]
  // == 32 and at least 71 bytes are needed.
  if (hello.size() < kSessionIdOffset + kSessionIdSize || hello[kSessionIdOffset - 1] != 32) {
    return Fail("ClientHello without a 32-byte session id");
  }
  base::Result<RunningHmac> h = RunningHmac::Create(password);
  if (!h) return h.error();
  Bytes zeroed(hello.begin(), hello.end());
  // Zeroes bytes 67..70, the last kTagSize bytes of the session id, in a copy so the caller's
  // hello is untouched; the tag is thus the same whatever those bytes hold.
  std::fill_n(zeroed.begin() + kSessionIdOffset + kSessionIdSize - kTagSize, kTagSize, 0);
  h->Update(zeroed);
  return h->Peek();
}

base::Result<std::optional<std::size_t>> WholeRecord(std::span<const std::uint8_t> in) {
  if (in.size() < kHeaderSize) return std::optional<std::size_t>();
  // The body length is checked against kMaxRecordBody before waiting for the body, so a 0xffff
  // length fails with only the 5 header bytes present.
  const std::size_t body = U16(in.data() + 3);
  if (body > kMaxRecordBody) {
    return Fail("record of " + std::to_string(body) + " bytes exceeds " +
                std::to_string(kMaxRecordBody));
  }
  if (in.size() < kHeaderSize + body) return std::optional<std::size_t>();
  return std::optional<std::size_t>(kHeaderSize + body);
}

base::Result<void> HandshakeFilter::SetServerRandom(std::span<const std::uint8_t> sr) {
  // H starts as HMAC(password) over the server random and the XOR key is SHA-256(password followed
  // by the random); state changes only after HMAC creation succeeds, and a later call restarts
  // both.
  if (sr.size() != 32) return Fail("server random of " + std::to_string(sr.size()) + " bytes");
  std::array<std::uint8_t, 32> random;
  std::copy(sr.begin(), sr.end(), random.begin());
  base::Result<RunningHmac> h = RunningHmac::Create(password_);
  if (!h) return h.error();
  h->Update(random);
  std::string material = password_;
  material.append(random.begin(), random.end());
  xor_key_ = platform::crypto::Sha256(material);
  sr_ = random;
  h_.emplace(std::move(*h));
  return {};
}

base::Result<Bytes> HandshakeFilter::Filter(std::span<const std::uint8_t> record) {
  // Expects one complete record of at least kHeaderSize bytes, as WholeRecord yields.
  const std::uint8_t type = record[0];
  const std::span<const std::uint8_t> body = record.subspan(kHeaderSize);
  // A ServerHello passes through unchanged but seeds H and the XOR key and records whether TLS 1.3
  // was chosen; body bytes 6..37 are the random after the 4-byte handshake header and 2-byte
  // version.
  if (type == kHandshake && !body.empty() && body[0] == kServerHello) {
    if (body.size() < 4 + 2 + 32) return Fail("ServerHello too short");
    if (base::Result<void> r = SetServerRandom(body.subspan(6, 32)); !r) return r.error();
    tls13_ = SelectsTls13(body);
    return Bytes(record.begin(), record.end());
  }
  // Other record types, anything before a ServerHello, and bodies no longer than a tag pass
  // through without touching H.
  if (type != kApplicationData || !sr_ || body.size() <= kTagSize) {
    return Bytes(record.begin(), record.end());
  }
  const std::span<const std::uint8_t> x = body.subspan(kTagSize);
  // H absorbs the payload after the tag whether or not the tag matches, so it advances on every
  // tagged ApplicationData record.
  h_->Update(x);
  const Tag tag = h_->Peek();
  // The first 4 body bytes are the tag; authorized_ reflects only this latest record.
  authorized_ = std::equal(tag.begin(), tag.end(), body.begin());
  if (!authorized_) return Bytes(record.begin(), record.end());
  Bytes out;
  out.reserve(kHeaderSize + x.size());
  PutHeader(out, kApplicationData, x.size());
  // The 32-byte key repeats over the payload: payload index 33 uses key byte 1.
  for (std::size_t i = 0; i < x.size(); ++i) out.push_back(x[i] ^ xor_key_[i % xor_key_.size()]);
  return out;
}

// C and S are HMAC(password) over the server random followed by 'C' or 'S'; a client writes with C
// and checks with S and a server swaps them, so both ends agree on each direction.
base::Result<DataPhase> DataPhase::Create(std::string_view password,
                                          std::span<const std::uint8_t> server_random,
                                          bool client, std::optional<RunningHmac> h) {
  base::Result<RunningHmac> c = RunningHmac::Create(password);
  base::Result<RunningHmac> s = RunningHmac::Create(password);
  if (!c) return c.error();
  if (!s) return s.error();
  c->Update(server_random);
  s->Update(server_random);
  const std::uint8_t kC[] = {'C'};
  const std::uint8_t kS[] = {'S'};
  c->Update(kC);
  s->Update(kS);
  if (client) return DataPhase(std::move(*c), std::move(*s), std::move(h));
  return DataPhase(std::move(*s), std::move(*c), std::move(h));
}

void DataPhase::Seal(std::span<const std::uint8_t> payload, Bytes& out) {
  // Each piece of up to kMaxFramePayload bytes is tagged with the digest so far, then the tag
  // itself is fed in, so a tag covers all earlier frames; 40000 bytes become frames of 16384,
  // 16384 and 7232.
  while (!payload.empty()) {
    const std::span<const std::uint8_t> piece =
        payload.first(std::min(payload.size(), kMaxFramePayload));
    mine_.Update(piece);
    const Tag tag = mine_.Peek();
    mine_.Update(tag);
    PutHeader(out, kApplicationData, kTagSize + piece.size());
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), piece.begin(), piece.end());
    payload = payload.subspan(piece.size());
  }
}

// Expects one complete record of at least kHeaderSize bytes.
base::Result<DataPhase::Verdict> DataPhase::Open(std::span<const std::uint8_t> record) {
  const std::uint8_t type = record[0];
  if (type == kAlert) return Fail("peer sent an alert");
  if (type != kApplicationData) {
    return Fail("unexpected record of type " + std::to_string(type) + " in the data phase");
  }
  const std::span<const std::uint8_t> body = record.subspan(kHeaderSize);
  if (body.size() < kTagSize) return Fail("frame shorter than its tag");
  const std::span<const std::uint8_t> payload = body.subspan(kTagSize);
  if (h_) {
    // While H remains, a record with version bytes 3,3 whose tag matches H is a late handshake
    // record and is dropped; H absorbs its payload first, as HandshakeFilter does.
    if (record[1] == 0x03 && record[2] == 0x03) {
      h_->Update(payload);
      const Tag tag = h_->Peek();
      if (std::equal(tag.begin(), tag.end(), body.begin())) return Verdict::kSkip;
    }
    h_.reset();  // the first record that is not a late handshake record ends ignore mode
  }
  // Mirrors Seal: payload in, compare, then the tag in, so the peer's frames verify only in the
  // order they were sealed.
  theirs_.Update(payload);
  const Tag tag = theirs_.Peek();
  if (!std::equal(tag.begin(), tag.end(), body.begin())) return Fail("frame failed its HMAC check");
  theirs_.Update(tag);
  return Verdict::kData;
}

Bytes AlertLike() {
  // A 5-byte alert header announcing 0x1a = 26 body bytes, followed by 26 random bytes, makes 31
  // bytes in all.
  Bytes out = {kAlert, 0x03, 0x03, 0x00, 0x1a};
  out.resize(out.size() + 26);
  (void)platform::crypto::RandomBytes(std::span(out).subspan(kHeaderSize));
  return out;
}

}  // namespace engine::outbound::shadowtls
