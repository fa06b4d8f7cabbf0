/*
 * Checks the codec against known-answer vectors for classic and 2022 methods, in both directions
 * and at several feed sizes. It then checks that bad responses, oversized lengths and bad methods
 * or passwords are refused with the right error kind. Streams are read through a local ReadAll
 * that feeds a Reader a fixed number of bytes at a time. Clocks are fixed through Options so that
 * each time in the vectors lands inside or outside the 30 s window as a case requires.
 */
#include "engine/outbound/shadowsocks/codec.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/crypto/blake3/blake3.h"
#include "engine/outbound/shadowsocks/testing/vectors.h"

namespace engine::outbound::shadowsocks {
namespace {

using base::Result;
using testing::ToBytes;
using testing::Unhex;
using testing::VectorString;

// Destination written into every request header.
const Destination kTarget = Destination::Name("example.com", 443);
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";

// Looks a method up and marks the test failed when the name is unknown.
const Method& M(std::string_view name) {
  Result<const Method*> m = LookupMethod(name);
  EXPECT_TRUE(m) << name;
  return **m;
}

// Options for a server reading requests with a fixed clock; the default of 0 suits classic
// streams, and no replay filter is set.
Reader::Options ForRequests(std::int64_t now = 0) {
  Reader::Options o;
  o.requests = true;
  o.now_unix = [now] { return now; };
  return o;
}

// Options for a client reading responses: the salt the response must echo, a fixed clock and an
// optional replay filter.
Reader::Options ForResponses(std::vector<std::uint8_t> request_salt, std::int64_t now,
                             SaltFilter* salts = nullptr) {
  Reader::Options o;
  o.request_salt = std::move(request_salt);
  o.salts = salts;
  o.now_unix = [now] { return now; };
  return o;
}

// Reads everything `reader` can open from `in`, fed `step` bytes at a time.
Result<std::string> ReadAll(Reader& reader, std::vector<std::uint8_t> in, std::size_t step) {
  std::string plain;
  std::vector<std::uint8_t> pending;
  std::size_t fed = 0;
  for (;;) {
    // Buffered bytes are tried first, and more input is appended only when Next consumes nothing,
    // so units split across feeds are reassembled.
    Result<Reader::Step> s = reader.Next(pending);
    if (!s) return s.error();
    if (s->consumed > 0) {
      plain.append(s->plain.begin(), s->plain.end());
      // Drops the consumed unit only after its plaintext is copied, because plain points into
      // pending.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(s->consumed));
      continue;
    }
    // Input is exhausted and no whole unit is left: the text opened so far is returned, and a
    // trailing partial unit is not reported.
    if (fed == in.size()) return plain;
    const std::size_t n = std::min(step, in.size() - fed);
    pending.insert(pending.end(), in.begin() + static_cast<std::ptrdiff_t>(fed),
                   in.begin() + static_cast<std::ptrdiff_t>(fed + n));
    fed += n;
  }
}

// Checks the BLAKE3 derive-key primitive against the vectors, since the 2022 subkeys rest on it.
TEST(ShadowsocksCodecTest, Blake3DeriveKeyMatchesTheVectorsFile) {
  std::vector<std::uint8_t> out(32);
  crypto::Blake3DeriveKey(VectorString("blake3_check.derive_key_context"),
                          Unhex(VectorString("blake3_check.derive_key_material_hex")), out);
  EXPECT_EQ(base::HexEncode(out), VectorString("blake3_check.derive_key_out_32"));
}

// For each classic method, the master key, the subkey and the whole request stream must equal the
// vectors; nonces start at zero and the AEAD is deterministic.
TEST(ShadowsocksCodecTest, ClassicKnownAnswers) {
  for (const char* name : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-gcm"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string("shadowsocks_aead.") + name + ".";
    const Method& method = M(name);
    Result<Bytes> master = MasterKey(method, VectorString(base + "password"));
    ASSERT_TRUE(master);
    EXPECT_EQ(base::HexEncode(*master), VectorString(base + "master_key_evp_bytes_to_key"));
    const std::vector<std::uint8_t> salt = Unhex(VectorString(base + "salt"));
    Result<Bytes> sub = Subkey(method, *master, salt);
    ASSERT_TRUE(sub);
    EXPECT_EQ(base::HexEncode(*sub), VectorString(base + "subkey_hkdf_sha1_ss_subkey"));

    Result<Writer> writer = Writer::Create(method, *master, salt);
    ASSERT_TRUE(writer);
    Bytes out;
    // Classic requests use neither the time nor the padding.
    ASSERT_TRUE(writer->RequestHeader(kTarget, ToBytes(kRequest), 0, {}, out));
    EXPECT_EQ(base::HexEncode(out), VectorString(base + "stream"));

    // The server's side opens it again, whole or a byte at a time.
    for (std::size_t step : {out.size(), std::size_t{1}, std::size_t{17}}) {
      // A fresh reader for each feed size: whole, 1 byte or 17 bytes at a time must all give the
      // same first chunk, the address followed by the request.
      Reader server(method, *master, ForRequests());
      Result<std::string> plain = ReadAll(server, out, step);
      ASSERT_TRUE(plain) << plain.error().message();
      EXPECT_EQ(base::HexEncode(ToBytes(*plain)), VectorString(base + "first_chunk_plaintext"));
    }
  }
}

// The request is written at 1700000000 and read by a server whose clock is 5 s later, inside the
// 30 s window.
TEST(ShadowsocksCodecTest, Ss2022KnownAnswers) {
  for (const char* name : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string("shadowsocks_2022.") + name + ".";
    const Method& method = M(name);
    Result<Bytes> psk = MasterKey(method, VectorString(base + "psk_base64"));
    ASSERT_TRUE(psk);
    const std::vector<std::uint8_t> salt = Unhex(VectorString(base + "salt"));
    Result<Bytes> sub = Subkey(method, *psk, salt);
    ASSERT_TRUE(sub);
    EXPECT_EQ(base::HexEncode(*sub), VectorString(base + "session_subkey"));

    Result<Writer> writer = Writer::Create(method, *psk, salt);
    ASSERT_TRUE(writer);
    Bytes request;
    // Eight zero bytes of padding; the request's bytes must equal the vector.
    ASSERT_TRUE(writer->RequestHeader(kTarget, ToBytes(kRequest), 1700000000,
                                      std::vector<std::uint8_t>(8, 0), request));
    EXPECT_EQ(base::HexEncode(request), VectorString(base + "request"));

    Reader server(method, *psk, ForRequests(1700000005));
    // The payload travels inside the variable header, so everything read is that header.
    Result<std::string> header = ReadAll(server, request, 5);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(base::HexEncode(ToBytes(*header)), VectorString(base + "variable_header_plain"));

    // The matching response opens to the target's bytes.
    const std::vector<std::uint8_t> response = Unhex(VectorString(base + "response.bytes"));
    for (std::size_t step : {response.size(), std::size_t{1}}) {
      // A client clock of 1700000010 against the response time of 1700000001 used below: 9 s
      // apart, so accepted.
      Reader client(method, *psk, ForResponses(salt, 1700000010));
      Result<std::string> plain = ReadAll(client, response, step);
      ASSERT_TRUE(plain) << plain.error().message();
      EXPECT_EQ(*plain, VectorString(base + "response.payload_ascii"));
    }
    // And the server side writes those same bytes.
    Result<Writer> server_writer =
        Writer::Create(method, *psk, Unhex(VectorString(base + "response.server_salt")));
    ASSERT_TRUE(server_writer);
    Bytes written;
    // Sealing again with the same server salt, request salt and time must reproduce the response
    // byte for byte.
    ASSERT_TRUE(server_writer->ResponseHeader(
        salt, ToBytes(VectorString(base + "response.payload_ascii")), 1700000001, written));
    EXPECT_EQ(base::HexEncode(written), base::HexEncode(response));
  }
}

TEST(ShadowsocksCodecTest, ResponsesThatMustBeRefused) {
  const Method& method = M("2022-blake3-aes-128-gcm");
  const std::string base = "shadowsocks_2022.2022-blake3-aes-128-gcm.";
  const Bytes psk = *MasterKey(method, VectorString(base + "psk_base64"));
  const std::vector<std::uint8_t> salt = Unhex(VectorString(base + "salt"));
  const std::vector<std::uint8_t> response = Unhex(VectorString(base + "response.bytes"));
  // With a 16-byte salt, the sealed fixed header starts at byte 16, so byte 20 lies inside it and
  // its tag no longer matches.
  std::vector<std::uint8_t> flipped = response;
  flipped[20] ^= 1;  // inside the sealed fixed header
  std::vector<std::uint8_t> other_salt = salt;
  // A request salt that differs in one bit, so the echoed salt no longer matches.
  other_salt[0] ^= 1;

  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> request_salt;
    std::int64_t now;
    const base::ErrorKind* kind;
  };
  // 31 s in either direction is one second past the accepted 30 s.
  const Case cases[] = {
      {"tampered header", flipped, salt, 1700000001, &ErrAuthFailed},
      {"clock 31 s ahead", response, salt, 1700000001 + 31, &ErrClockSkew},
      {"clock 31 s behind", response, salt, 1700000001 - 31, &ErrClockSkew},
      {"answer to another request", response, other_salt, 1700000001, &ErrBadFrame},
  };
  // Each case reads its whole input in one feed and must fail with the given kind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reader client(method, psk, ForResponses(c.request_salt, c.now));
    Result<std::string> plain = ReadAll(client, c.bytes, c.bytes.size());
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().Is(*c.kind)) << plain.error().message();
  }

  // A response salt seen again within a minute is a replay.
  SaltFilter salts;
  // Both rounds share one filter at the same time, so the second round sees the salt again within
  // 60 s.
  for (int round = 0; round < 2; ++round) {
    Reader client(method, psk, ForResponses(salt, 1700000001, &salts));
    Result<std::string> plain = ReadAll(client, response, response.size());
    if (round == 0) {
      EXPECT_TRUE(plain);
    } else {
      ASSERT_FALSE(plain);
      EXPECT_TRUE(plain.error().Is(ErrReplayedSalt));
    }
  }
}

TEST(ShadowsocksCodecTest, ClassicChunkLengthsAreBounded) {
  const Method& method = M("aes-128-gcm");
  const Bytes master = *MasterKey(method, "pw");
  const std::vector<std::uint8_t> salt(16, 7);
  // A length with a reserved bit set is refused before anything is read or allocated for it.
  Bytes stream(salt.begin(), salt.end());
  // Seals a bare length directly, because Chunks never emits a length above 0x3FFF.
  Aead sealer = *Aead::Create(method, *Subkey(method, master, salt), true);
  // 0x4000 = 16384, one above the classic maximum of 0x3FFF.
  const std::uint8_t length[2] = {0x40, 0x00};
  // Room for the sealed 2-byte length and its tag: 18 bytes after the salt.
  stream.resize(stream.size() + 2 + kTagSize);
  ASSERT_TRUE(sealer.Seal(length, stream.data() + salt.size()));
  Reader reader(method, master, ForRequests());
  Result<std::string> plain = ReadAll(reader, stream, stream.size());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(ErrBadFrame)) << plain.error().message();

  // Large writes are split into chunks the peer accepts.
  Writer writer = *Writer::Create(method, master, salt);
  // 40000 bytes split into chunks of 16383, 16383 and 7234.
  const std::string big(40000, 'x');
  Bytes out(salt.begin(), salt.end());
  ASSERT_TRUE(writer.Chunks(ToBytes(big), out));
  Reader server(method, master, ForRequests());
  // Feeds of 4096 bytes are smaller than a full chunk, so ReadAll must gather several feeds per
  // unit.
  Result<std::string> back = ReadAll(server, out, 4096);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, big);
}

TEST(ShadowsocksCodecTest, MethodsAndKeysRefusedAtStart) {
  struct Case {
    const char* method;
    const char* password;
    const char* error;
  };
  const Case cases[] = {
      {"rc4-md5", "pw", "unknown shadowsocks method: rc4-md5"},
      {"none", "pw", "shadowsocks method not supported: none"},
      {"xchacha20-ietf-poly1305", "pw",
       "shadowsocks method not supported: xchacha20-ietf-poly1305"},
      {"2022-blake3-aes-128-gcm", "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=",
       "password must be a base64 key of 16 bytes, got 32"},
      {"2022-blake3-aes-256-gcm", "not base64!", "decode password: "},
      {"2022-blake3-aes-128-gcm", "QEFCQ0RFRkdISUpLTE1OTw==:QEFCQ0RFRkdISUpLTE1OTw==",
       "shadowsocks: multi-user keys are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Result<const Method*> m = LookupMethod(c.method);
    // An unknown or unsupported method fails at lookup, and its error is carried into key so one
    // check covers both kinds of case.
    Result<Bytes> key = m ? MasterKey(**m, c.password) : Result<Bytes>(m.error());
    ASSERT_FALSE(key);
    // rfind at position 0 tests for a prefix, so the base64 case passes whatever detail follows
    // "decode password: ".
    EXPECT_EQ(key.error().message().rfind(c.error, 0), 0u) << key.error().message();
  }
}

}  // namespace
}  // namespace engine::outbound::shadowsocks
