/*
 * Checks the DNS encoder and Reader against hand-built wire bytes: the exact query layout and each
 * naming error, then names read through pointers, and the Reader's errors for bad pointers, short
 * labels and headers, overlong names and record data that overruns the message.
 */
#include "platform/dns/dns.h"

#include <gtest/gtest.h>

namespace platform::dns {
namespace {

// Each int becomes one byte, so zero bytes and values above 127 can be written without
// string-literal escapes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Dns, BuildsQueryOnTheWire) {
  base::Result<std::string> q = BuildQuery("_443._tcp.Shop.veln.", kTypeTLSA);
  ASSERT_TRUE(q);
  // The header holds id 0, the default recursion-desired flag and one question. The name keeps its
  // capital S, and after it come the root byte, type 52 and class 1.
  const std::string want = Bytes({0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}) +
                           "\x04_443\x04_tcp\x04Shop\x04veln" + Bytes({0, 0, 52, 0, 1});
  EXPECT_EQ(*q, want);
}

TEST(Dns, RefusesNamesItCannotEncode) {
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {std::string(64, 'a') + ".veln.", "segment length too long"},
      {"a..veln.", "zero length segment"},
      {".veln.", "zero length segment"},
      {"veln", "name is not fully qualified"},
      {std::string(127, 'a') + "." + std::string(127, 'b') + ".", "name too long"},
  };
  // The last case has 256 characters, whose 257-byte wire form is over the 255-byte limit.
  for (const Case& c : cases) {
    base::Result<std::string> q = BuildQuery(c.name, kTypeA);
    ASSERT_FALSE(q) << c.name;
    EXPECT_EQ(q.error().message(), c.message);
  }
  EXPECT_TRUE(BuildQuery(".", kTypeA));
}

// Header with one question "a." and the given answer count, then the question.
std::string Head(int answers) {
  // 19 bytes in all: the 12-byte header, the question name "a." at offset 12 (3 bytes), then four
  // bytes of type and class.
  return Bytes({0, 0, 0x81, 0x80, 0, 1, 0, answers, 0, 0, 0, 0}) +
         "\x01"
         "a" +
         Bytes({0, 0, 1, 0, 1});
}

TEST(Dns, ReadsNamesWithPointersAndRefusesLoops) {
  // Answer owner: label "b" then a pointer to "a." at offset 12.
  const std::string ok = Head(1) +
                         "\x01"
                         "b" +
                         Bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 7});
  Reader r(ok);
  ASSERT_TRUE(r.ReadHeader());
  ASSERT_TRUE(r.SkipQuestions());
  auto h = r.AnswerHeader();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->name, "b.a.");
  EXPECT_EQ((*h)->ttl, 60u);
  auto data = r.RecordData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 4u);
  auto end = r.AnswerHeader();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // Each case fails in AnswerHeader. The answer's name starts at offset 19, right after Head(1),
  // so a pointer to 19 points at itself and a pointer to 40 points forward, and both break the
  // backwards-only rule. One label claims 9 bytes but only 2 follow. 0x80 sets only the top bit,
  // so the byte is neither a pointer nor a label. After a root name, only 3 of the 10 fixed bytes
  // remain.
  struct Case {
    std::string msg;
    std::string message;
  } cases[] = {
      // a pointer to itself
      {Head(1) + Bytes({0xC0, 19, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "invalid pointer"},
      // a pointer forwards
      {Head(1) + Bytes({0xC0, 40, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "invalid pointer"},
      // a label running past the end
      {Head(1) + "\x09"
                 "ab",
       "insufficient data for label"},
      // the 0x80 label type
      {Head(1) + Bytes({0x80, 0}), "invalid label type"},
      // a header cut short
      {Head(1) + Bytes({0, 0, 1, 0}), "insufficient data for resource header"},
  };
  for (const Case& c : cases) {
    Reader bad(c.msg);
    ASSERT_TRUE(bad.ReadHeader());
    ASSERT_TRUE(bad.SkipQuestions());
    auto e = bad.AnswerHeader();
    ASSERT_FALSE(e) << c.message;
    EXPECT_EQ(e.error().message(), c.message);
  }

  // Data longer than what is present.
  const std::string longer_msg = Head(1) + Bytes({0, 0, 1, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 1});
  // The name is the root and RDLENGTH is 0xFFFF with one data byte, so AnswerHeader passes and
  // only RecordData fails.
  Reader longer(longer_msg);
  ASSERT_TRUE(longer.ReadHeader() && longer.SkipQuestions());
  ASSERT_TRUE(longer.AnswerHeader());
  EXPECT_EQ(longer.RecordData().error().message(), "resource length too long");

  // A name assembled from pointers to more than 255 bytes.
  std::string big = Bytes({0, 0, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0});
  std::size_t prev = 0;
  // Ten 64-byte labels, each one after the first followed by a pointer back to the one before.
  // Reading from the last, the wire length reaches 4 × 64 = 256 at the fourth label, past 255.
  for (int i = 0; i < 10; ++i) {
    const std::size_t here = big.size();
    big += "\x3f" + std::string(63, 'x');
    if (i == 0) {
      big.push_back('\0');
    } else {
      big += Bytes({0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 0xFF)});
    }
    prev = here;
  }
  std::size_t off = prev;
  // ReadName is const and checks no stage, so it runs without ReadHeader.
  EXPECT_EQ(Reader(big).ReadName(off).error().message(), "name too long");

  const std::string three = Bytes({0, 0, 0});
  Reader header_only(three);
  EXPECT_EQ(header_only.ReadHeader().error().message(), "insufficient data for header");
}

TEST(Dns, NamesCompareWithoutCase) {
  EXPECT_TRUE(NamesEqual("_443._tcp.Shop.VELN.", "_443._tcp.shop.veln."));
  EXPECT_FALSE(NamesEqual("shop.veln.", "shop.tarsk."));
  EXPECT_EQ(RCodeName(2), "RCodeServerFailure");
  EXPECT_EQ(RCodeName(9), "9");
}

}  // namespace
}  // namespace platform::dns
