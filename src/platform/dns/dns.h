#pragma once
// The DNS message format of RFC 1035: building a one-question query and reading an answer's
// header, question and answer sections, with compression pointers resolved.
//
// The reader is written for hostile input: every length is checked against the bytes present,
// a name is at most 255 bytes however it is assembled, and a compression pointer must point to an
// earlier offset than the one it sits at, so a name can never loop. It allocates nothing beyond
// one name's text at a time.
// Thread-compatible: a Reader belongs to one thread; the functions are pure.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeTLSA = 52;
inline constexpr std::uint16_t kClassIN = 1;
inline constexpr std::uint16_t kFlagRecursionDesired = 0x0100;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxNameLength = 255;  // on the wire, length bytes included

// Response codes (RCODE, the low four bits of the flags).
inline constexpr int kRCodeSuccess = 0;
inline constexpr int kRCodeNameError = 3;

struct Header {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authorities = 0;
  std::uint16_t additionals = 0;
  int rcode() const { return flags & 0x000F; }
};

// "RCodeFormatError", "RCodeServerFailure", "RCodeNameError", "RCodeNotImplemented",
// "RCodeRefused", "RCodeSuccess"; any other code as a decimal number.
std::string RCodeName(int rcode);

// Appends `name` ("shop.veln." — fully qualified, a trailing dot required; "." is the root) in
// wire form. Errors: "segment length too long" (a label over 63 bytes), "zero length segment"
// (two dots in a row, or a leading dot), "name is not fully qualified", "name too long".
base::Result<> AppendName(std::string& out, std::string_view name);

// A query with one question and no other records.
base::Result<std::string> BuildQuery(std::string_view name, std::uint16_t type,
                                     std::uint16_t klass = kClassIN, std::uint16_t id = 0,
                                     std::uint16_t flags = kFlagRecursionDesired);

// The fixed part of a resource record.
struct RecordHeader {
  std::string name;  // dotted, with a trailing "."; label bytes as they came
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::uint16_t length = 0;  // RDLENGTH
};

// Walks one message in order: Header, then SkipQuestions, then AnswerHeader and either
// RecordData or SkipRecordData for each answer. Errors name what was short or wrong
// ("insufficient data for header", "too many pointers", "invalid pointer", "name too long",
// "resource length too long", "call out of order").
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> message) : msg_(message) {}
  explicit Reader(std::string_view message)
      : msg_(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()) {}
  // The reader keeps a view of the message, so a temporary would dangle.
  explicit Reader(std::string&&) = delete;

  base::Result<Header> ReadHeader();
  // Skips every question the header announced.
  base::Result<> SkipQuestions();
  // The next answer record's header, or nothing after the last answer the header announced.
  base::Result<std::optional<RecordHeader>> AnswerHeader();
  // The data of the record whose header was just read; fails when it runs past the message.
  base::Result<std::span<const std::uint8_t>> RecordData();
  base::Result<> SkipRecordData();

  // Reads the name at `offset`, following compression pointers; advances `offset` past the name
  // as it sits there.
  base::Result<std::string> ReadName(std::size_t& offset) const;

 private:
  std::span<const std::uint8_t> msg_;
  std::size_t off_ = 0;
  enum class Stage { kStart, kQuestions, kAnswers, kData } stage_ = Stage::kStart;
  Header header_{};
  std::uint16_t answers_read_ = 0;
  std::uint16_t pending_length_ = 0;
};

// True when the two dotted names are equal without regard to ASCII letter case.
bool NamesEqual(std::string_view a, std::string_view b);

}  // namespace platform::dns
