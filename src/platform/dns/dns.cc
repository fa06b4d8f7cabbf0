/*
 * Encodes one-question DNS queries and decodes answers. AppendName turns a dotted, fully qualified
 * name into length-prefixed labels, and BuildQuery puts a fixed 12-byte header in front of it.
 * Reader walks a received message through the stages kStart, kQuestions, kAnswers and kData, so
 * each call is accepted only after the one before it, and off_ is the shared cursor that each step
 * advances. ReadName follows compression pointers and bounds the assembled name, and every read is
 * checked against the message length before its bytes are touched.
 */
#include "platform/dns/dns.h"

namespace platform::dns {
namespace {

// 63 is the largest length with both top bits clear; a length byte with either of those bits set
// is read as a pointer or rejected as an invalid label type.
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::uint8_t kPointerBits = 0xC0;
// More jumps than a 255-byte name could need means a crafted message.
constexpr int kMaxPointers = 128;

// Big-endian; callers first check that off + 1 lies inside the span.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

base::Error Short(std::string_view what) {
  return base::Error::Msg("insufficient data for " + std::string(what));
}

}  // namespace

std::string RCodeName(int rcode) {
  switch (rcode) {
    case 0:
      return "RCodeSuccess";
    case 1:
      return "RCodeFormatError";
    case 2:
      return "RCodeServerFailure";
    case 3:
      return "RCodeNameError";
    case 4:
      return "RCodeNotImplemented";
    case 5:
      return "RCodeRefused";
    default:
      return std::to_string(rcode);
  }
}

base::Result<> AppendName(std::string& out, std::string_view name) {
  if (name.empty() || name.back() != '.') return base::Error::Msg("name is not fully qualified");
  if (name == ".") {
    out.push_back('\0');
    return {};
  }
  // The wire form is one byte longer than the dotted text: "a.b." has 4 characters and encodes as
  // 1 a 1 b 0, which is 5 bytes.
  if (name.size() + 1 > kMaxNameLength) return base::Error::Msg("name too long");
  std::size_t start = 0;
  while (start < name.size()) {
    // Never npos, because the name ends in a dot: for "a.b." the finds land at 1 and then 3, start
    // becomes 4, which equals the size, and the loop stops.
    const std::size_t dot = name.find('.', start);
    const std::size_t len = dot - start;
    if (len == 0) return base::Error::Msg("zero length segment");
    if (len > kMaxLabelLength) return base::Error::Msg("segment length too long");
    out.push_back(static_cast<char>(len));
    out.append(name.substr(start, len));
    start = dot + 1;
  }
  out.push_back('\0');
  return {};
}

base::Result<std::string> BuildQuery(std::string_view name, std::uint16_t type, std::uint16_t klass,
                                     std::uint16_t id, std::uint16_t flags) {
  std::string out;
  out.reserve(512);  // one question always fits
  Put16(out, id);
  Put16(out, flags);
  Put16(out, 1);  // QDCOUNT
  Put16(out, 0);  // ANCOUNT
  Put16(out, 0);  // NSCOUNT
  Put16(out, 0);  // ARCOUNT
  if (base::Result<> r = AppendName(out, name); !r) return r.error();
  Put16(out, type);
  Put16(out, klass);
  return out;
}

base::Result<Header> Reader::ReadHeader() {
  if (stage_ != Stage::kStart) return base::Error::Msg("call out of order");
  if (msg_.size() < kHeaderSize) return Short("header");
  header_ = Header{Get16(msg_, 0), Get16(msg_, 2), Get16(msg_, 4),
                   Get16(msg_, 6), Get16(msg_, 8), Get16(msg_, 10)};
  off_ = kHeaderSize;
  stage_ = Stage::kQuestions;
  return header_;
}

base::Result<std::string> Reader::ReadName(std::size_t& offset) const {
  std::string name;
  std::size_t pos = offset;
  std::size_t wire_length = 0;
  int pointers = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= msg_.size()) return Short("name");
    const std::uint8_t len = msg_[pos];
    if ((len & kPointerBits) == kPointerBits) {
      if (pos + 1 >= msg_.size()) return Short("name");
      // The low six bits of the first byte and the whole second byte form a 14-bit offset.
      const std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | msg_[pos + 1]);
      // Only backwards, so that following pointers always ends.
      if (target >= pos) return base::Error::Msg("invalid pointer");
      if (++pointers > kMaxPointers) return base::Error::Msg("too many pointers");
      // The caller's offset moves only past the first pointer, because later jumps read earlier
      // parts of the message and say nothing about where this name ends.
      if (!jumped) offset = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if ((len & kPointerBits) != 0) return base::Error::Msg("invalid label type");
    // Counts every label and terminator across all the parts it jumps to, but not the pointer
    // bytes, so a name pieced together from pointers is held to the same 255-byte limit.
    wire_length += 1 + static_cast<std::size_t>(len);
    if (wire_length > kMaxNameLength) return base::Error::Msg("name too long");
    if (len == 0) {
      if (!jumped) offset = pos + 1;
      if (name.empty()) name = ".";
      return name;
    }
    if (pos + 1 + len > msg_.size()) return Short("label");
    name.append(reinterpret_cast<const char*>(msg_.data() + pos + 1), len);
    name.push_back('.');
    pos += 1 + static_cast<std::size_t>(len);
  }
}

base::Result<> Reader::SkipQuestions() {
  if (stage_ != Stage::kQuestions) return base::Error::Msg("call out of order");
  for (std::uint16_t i = 0; i < header_.questions; ++i) {
    if (base::Result<std::string> name = ReadName(off_); !name) return name.error();
    if (off_ + 4 > msg_.size()) return Short("question");
    off_ += 4;  // QTYPE, QCLASS
  }
  stage_ = Stage::kAnswers;
  return {};
}

base::Result<std::optional<RecordHeader>> Reader::AnswerHeader() {
  if (stage_ != Stage::kAnswers) return base::Error::Msg("call out of order");
  // Once every announced answer has been read, this returns an empty optional and leaves the stage
  // at kAnswers, so further calls keep returning it.
  if (answers_read_ >= header_.answers) return std::optional<RecordHeader>();
  RecordHeader h;
  base::Result<std::string> name = ReadName(off_);
  if (!name) return name.error();
  h.name = std::move(*name);
  if (off_ + 10 > msg_.size()) return Short("resource header");
  h.type = Get16(msg_, off_);
  h.klass = Get16(msg_, off_ + 2);
  // The TTL is the 32-bit big-endian value at off_ + 4, read as two 16-bit halves.
  h.ttl = (static_cast<std::uint32_t>(Get16(msg_, off_ + 4)) << 16) | Get16(msg_, off_ + 6);
  h.length = Get16(msg_, off_ + 8);
  off_ += 10;
  ++answers_read_;
  pending_length_ = h.length;
  stage_ = Stage::kData;
  return std::optional<RecordHeader>(std::move(h));
}

base::Result<std::span<const std::uint8_t>> Reader::RecordData() {
  if (stage_ != Stage::kData) return base::Error::Msg("call out of order");
  // The returned span views msg_ itself, so it stays valid only as long as the caller's message
  // bytes do.
  if (off_ + pending_length_ > msg_.size()) return base::Error::Msg("resource length too long");
  std::span<const std::uint8_t> data = msg_.subspan(off_, pending_length_);
  off_ += pending_length_;
  stage_ = Stage::kAnswers;
  return data;
}

base::Result<> Reader::SkipRecordData() {
  base::Result<std::span<const std::uint8_t>> data = RecordData();
  if (!data) return data.error();
  return {};
}

// Folds only ASCII A to Z; every other byte, including non-ASCII ones, must match exactly.
bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace platform::dns
