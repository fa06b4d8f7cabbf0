/*
 * Known-answer tests for the ShadowTLS framing against the shared transports.json vectors, plus
 * checks of its failure paths. They cover the ClientHello session id tag, HandshakeFilter on
 * authentic and forged records, DataPhase sealing and opening in both directions, the hand-over of
 * H into ignore mode, and WholeRecord's length bound. Each test builds its own filter or phases,
 * so tests share no state beyond the cached vector file.
 */
#include "engine/outbound/shadowtls/framing.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/outbound/shadowsocks/testing/vectors.h"

namespace engine::outbound::shadowtls {
namespace {

using base::Result;
using testing::ToBytes;
using testing::Unhex;
using testing::VectorString;

std::string Password() { return VectorString("shadowtls_v3.password"); }

TEST(ShadowTlsFramingTest, SessionIdTagKnownAnswer) {
  const Bytes hello = Unhex(VectorString("shadowtls_v3.client_hello.handshake_message_zeroed"));
  Result<Tag> tag = SessionIdTag(Password(), hello);
  ASSERT_TRUE(tag);
  EXPECT_EQ(base::HexEncode(Bytes(tag->begin(), tag->end())),
            VectorString("shadowtls_v3.client_hello.hmac4"));
  // Whatever the last four bytes hold when the tag is computed, they count as zero.
  Bytes filled = hello;
  // Offset 39 + 28 = 67 is where the session id's last four bytes start; the tag is written there
  // as a client would send it.
  std::copy(tag->begin(), tag->end(), filled.begin() + 39 + 28);
  EXPECT_EQ(*SessionIdTag(Password(), filled), *tag);
  // With the tag in place, the 32-byte session id (hex characters 78..141) matches the vector.
  EXPECT_EQ(base::HexEncode(filled).substr(39 * 2, 64),
            VectorString("shadowtls_v3.client_hello.session_id"));
}

TEST(ShadowTlsFramingTest, HandshakeRecordsKnownAnswers) {
  HandshakeFilter filter(Password());
  ASSERT_TRUE(
      filter.SetServerRandom(Unhex(VectorString("shadowtls_v3.handshake_phase.server_random"))));
  // Both records run through one filter in order because H is running: record2's tag also covers
  // record1's payload.
  for (const char* n : {"1", "2"}) {
    SCOPED_TRACE(n);
    const std::string base = "shadowtls_v3.handshake_phase.";
    Result<Bytes> out = filter.Filter(Unhex(VectorString(base + "record" + n)));
    ASSERT_TRUE(out);
    const Bytes content = Unhex(VectorString(base + "c" + n));
    EXPECT_EQ(base::HexEncode(Bytes(out->begin() + kHeaderSize, out->end())),
              base::HexEncode(content));
    // The rewritten header length must equal the unscrambled content, which is the body minus its
    // 4-byte tag.
    EXPECT_EQ((*out)[3] << 8 | (*out)[4], static_cast<int>(content.size()));
    EXPECT_TRUE(filter.authorized());
  }
  // A record whose tag does not match passes unchanged and marks the connection unauthorized.
  Bytes forged = Unhex(VectorString("shadowtls_v3.handshake_phase.record2"));
  // Feeding record2 again fails its tag because H has already absorbed it, which is what makes
  // this record forged.
  Result<Bytes> out = filter.Filter(forged);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, forged);
  EXPECT_FALSE(filter.authorized());
}

TEST(ShadowTlsFramingTest, DataFramesKnownAnswers) {
  const Bytes sr = Unhex(VectorString("shadowtls_v3.handshake_phase.server_random"));
  Result<DataPhase> client = DataPhase::Create(Password(), sr, true, std::nullopt);
  ASSERT_TRUE(client);
  Bytes out;
  client->Seal(ToBytes("hello"), out);
  EXPECT_EQ(base::HexEncode(out), VectorString("shadowtls_v3.data_phase.client_frame1"));
  out.clear();
  // frame2's expected bytes hold only because frame1 was sealed first on the same phase.
  client->Seal(ToBytes("world"), out);
  EXPECT_EQ(base::HexEncode(out), VectorString("shadowtls_v3.data_phase.client_frame2"));

  const Bytes reply = Unhex(VectorString("shadowtls_v3.data_phase.server_frame1"));
  Result<DataPhase::Verdict> v = client->Open(reply);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, DataPhase::Verdict::kData);
  // Bytes from index 9 on are the payload: 5 header bytes plus the 4-byte tag.
  EXPECT_EQ(std::string(reply.begin() + 9, reply.end()), "reply");

  // The server's side reads the client's frames in order, and only in order.
  Result<DataPhase> server = DataPhase::Create(Password(), sr, false, std::nullopt);
  ASSERT_TRUE(server);
  const Bytes frame2 = Unhex(VectorString("shadowtls_v3.data_phase.client_frame2"));
  // A fresh server reads with the C chain and expects client_frame1 first, so frame2's tag cannot
  // match.
  Result<DataPhase::Verdict> early = server->Open(frame2);
  EXPECT_FALSE(early);
}

TEST(ShadowTlsFramingTest, LateHandshakeRecordsAreSkippedThenFramesChecked) {
  const Bytes sr = Unhex(VectorString("shadowtls_v3.handshake_phase.server_random"));
  HandshakeFilter filter(Password());
  ASSERT_TRUE(filter.SetServerRandom(sr));
  ASSERT_TRUE(filter.Filter(Unhex(VectorString("shadowtls_v3.handshake_phase.record1"))));
  // record2 arrives only after the switch: the data phase must drop it.
  Result<DataPhase> client = DataPhase::Create(Password(), sr, true, filter.TakeH());
  ASSERT_TRUE(client);
  Result<DataPhase::Verdict> late =
      client->Open(Unhex(VectorString("shadowtls_v3.handshake_phase.record2")));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, DataPhase::Verdict::kSkip);
  // The first record that does not match H ends ignore mode and is checked as a frame.
  Result<DataPhase::Verdict> data =
      client->Open(Unhex(VectorString("shadowtls_v3.data_phase.server_frame1")));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, DataPhase::Verdict::kData);

  struct Bad {
    const char* label;
    Bytes record;
  };
  Bytes tampered = Unhex(VectorString("shadowtls_v3.data_phase.server_frame1"));
  tampered.back() ^= 1;
  const Bad bad[] = {
      {"alert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}},
      {"handshake record", {0x16, 0x03, 0x03, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04}},
      {"short frame", {0x17, 0x03, 0x03, 0x00, 0x02, 0x01, 0x02}},
      {"tampered payload", tampered},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.label);
    // Each case gets a fresh phase without H, so every record is checked directly as a frame.
    Result<DataPhase> fresh = DataPhase::Create(Password(), sr, true, std::nullopt);
    Result<DataPhase::Verdict> v = fresh->Open(b.record);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(ErrShadowTls));
  }
}

TEST(ShadowTlsFramingTest, RecordLengthsAreBoundedBeforeReading) {
  // Length 0xffff exceeds kMaxRecordBody, so the header alone is enough to reject it.
  const Bytes huge = {0x17, 0x03, 0x03, 0xff, 0xff};
  EXPECT_FALSE(WholeRecord(huge));
  // The header promises 5 body bytes but only 2 follow: success with no length yet.
  const Bytes partial = {0x17, 0x03, 0x03, 0x00, 0x05, 1, 2};
  ASSERT_TRUE(WholeRecord(partial));
  EXPECT_FALSE(WholeRecord(partial)->has_value());
  // 5 header bytes plus 26 random bytes.
  EXPECT_EQ(AlertLike().size(), 31u);
}

}  // namespace
}  // namespace engine::outbound::shadowtls
