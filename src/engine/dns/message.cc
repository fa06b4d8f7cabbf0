#include "engine/dns/message.h"

#include <algorithm>

#include "platform/dns/dns.h"

namespace engine::dns {
namespace {

using base::Error;
namespace wire = platform::dns;

constexpr std::size_t kHeaderSize = wire::kHeaderSize;
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kFlagRecursionDesired = 0x0100;
constexpr std::uint16_t kFlagRecursionAvailable = 0x0080;
constexpr std::uint16_t kOpcodeMask = 0x7800;
// A pointer to offset 12, where the question's name starts in every reply built here.
constexpr std::uint16_t kPointerToQuestion = 0xC000 | kHeaderSize;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}

std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t off) {
  return (static_cast<std::uint32_t>(Get16(b, off)) << 16) | Get16(b, off + 2);
}

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void Set32(std::string& out, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[off + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  }
}

Error Malformed(std::string_view why) { return Error(ErrMalformedQuery, std::string(why)); }

// Applies `change` to the TTL of every record but OPT.
template <typename Change>
base::Result<void> EachTtl(std::string& message, Change change) {
  base::Result<std::vector<RecordView>> records = Records(message);
  if (!records) return records.error();
  for (const RecordView& r : *records) {
    if (r.type == kTypeOPT) continue;
    Set32(message, r.ttl_offset, change(r.ttl));
  }
  return {};
}

}  // namespace

base::Result<Query> ParseQuery(std::string_view message) { return ParseQuery(Bytes(message)); }

base::Result<Query> ParseQuery(std::span<const std::uint8_t> message) {
  wire::Reader reader(message);
  base::Result<wire::Header> header = reader.ReadHeader();
  if (!header) return Malformed(header.error().message());
  if ((header->flags & kFlagResponse) != 0) return Malformed("not a query");
  if ((header->flags & kOpcodeMask) != 0) return Malformed("not a standard query");
  if (header->questions != 1) return Malformed("expected one question");
  Query q;
  q.id = header->id;
  q.flags = header->flags;
  std::size_t off = kHeaderSize;
  base::Result<std::string> name = reader.ReadName(off);
  if (!name) return Malformed(name.error().message());
  if (off + 4 > message.size()) return Malformed("insufficient data for question");
  q.type = Get16(message, off);
  q.klass = Get16(message, off + 2);
  off += 4;
  q.question.assign(reinterpret_cast<const char*>(message.data() + kHeaderSize), off - kHeaderSize);
  q.name = std::move(*name);
  if (!q.name.empty()) q.name.pop_back();  // the trailing dot; the root becomes ""
  std::transform(q.name.begin(), q.name.end(), q.name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return q;
}

bool ReadId(std::string_view message, std::uint16_t& id, std::uint16_t& flags) {
  if (message.size() < kHeaderSize) return false;
  id = Get16(Bytes(message), 0);
  flags = Get16(Bytes(message), 2);
  return true;
}

std::string BuildReply(std::uint16_t id, std::uint16_t query_flags, std::string_view question,
                       int rcode) {
  std::string out;
  out.reserve(kHeaderSize + question.size() + 64);
  Put16(out, id);
  Put16(out, static_cast<std::uint16_t>(kFlagResponse | (query_flags & kOpcodeMask) |
                                        (query_flags & kFlagRecursionDesired) |
                                        kFlagRecursionAvailable | (rcode & 0x0F)));
  Put16(out, question.empty() ? 0 : 1);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  out.append(question);
  return out;
}

std::string BuildReply(const Query& query, int rcode) {
  return BuildReply(query.id, query.flags, query.question, rcode);
}

std::string BuildAddressReply(const Query& query, const std::vector<boost::asio::ip::address>& ips,
                              std::uint32_t ttl) {
  std::string out = BuildReply(query, kRcodeSuccess);
  std::uint16_t count = 0;
  for (const boost::asio::ip::address& ip : ips) {
    const bool v4 = ip.is_v4();
    if (v4 != (query.type == kTypeA) || (!v4 && query.type != kTypeAAAA)) continue;
    Put16(out, kPointerToQuestion);
    Put16(out, query.type);
    Put16(out, kClassIN);
    out.append(4, '\0');
    Set32(out, out.size() - 4, ttl);
    if (v4) {
      const auto b = ip.to_v4().to_bytes();
      Put16(out, static_cast<std::uint16_t>(b.size()));
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      const auto b = ip.to_v6().to_bytes();
      Put16(out, static_cast<std::uint16_t>(b.size()));
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    ++count;
  }
  out[6] = static_cast<char>(count >> 8);
  out[7] = static_cast<char>(count & 0xFF);
  return out;
}

int ResponseCode(std::string_view message) {
  if (message.size() < kHeaderSize) return -1;
  return static_cast<unsigned char>(message[3]) & 0x0F;
}

void SetId(std::string& message, std::uint16_t id) {
  if (message.size() < 2) return;
  message[0] = static_cast<char>(id >> 8);
  message[1] = static_cast<char>(id & 0xFF);
}

base::Result<std::vector<RecordView>> Records(std::string_view message) {
  const std::span<const std::uint8_t> msg = Bytes(message);
  wire::Reader reader(msg);
  base::Result<wire::Header> header = reader.ReadHeader();
  if (!header) return header.error();
  std::size_t off = kHeaderSize;
  for (std::uint16_t i = 0; i < header->questions; ++i) {
    if (base::Result<std::string> n = reader.ReadName(off); !n) return n.error();
    if (off + 4 > msg.size()) return Error::Msg("insufficient data for question");
    off += 4;
  }
  const std::size_t total =
      std::size_t{header->answers} + header->authorities + header->additionals;
  std::vector<RecordView> out;
  out.reserve(std::min<std::size_t>(total, 64));
  for (std::size_t i = 0; i < total; ++i) {
    if (base::Result<std::string> n = reader.ReadName(off); !n) return n.error();
    if (off + 10 > msg.size()) return Error::Msg("insufficient data for resource header");
    RecordView r;
    r.type = Get16(msg, off);
    r.klass = Get16(msg, off + 2);
    r.ttl = Get32(msg, off + 4);
    r.ttl_offset = off + 4;
    const std::uint16_t length = Get16(msg, off + 8);
    off += 10;
    if (off + length > msg.size()) return Error::Msg("resource length too long");
    r.data = msg.subspan(off, length);
    off += length;
    out.push_back(r);
  }
  return out;
}

base::Result<void> RewriteTtl(std::string& message, std::uint32_t ttl) {
  return EachTtl(message, [ttl](std::uint32_t) { return ttl; });
}

base::Result<void> AgeTtl(std::string& message, std::uint32_t elapsed) {
  return EachTtl(message,
                 [elapsed](std::uint32_t ttl) { return ttl > elapsed ? ttl - elapsed : 0; });
}

base::Result<std::uint32_t> MinTtl(std::string_view message) {
  base::Result<std::vector<RecordView>> records = Records(message);
  if (!records) return records.error();
  bool any = false;
  std::uint32_t min = 0;
  for (const RecordView& r : *records) {
    if (r.type == kTypeOPT) continue;
    min = any ? std::min(min, r.ttl) : r.ttl;
    any = true;
  }
  return min;
}

base::Result<std::vector<boost::asio::ip::address>> AnswerAddresses(std::string_view message) {
  const std::span<const std::uint8_t> msg = Bytes(message);
  wire::Reader reader(msg);
  base::Result<wire::Header> header = reader.ReadHeader();
  if (!header) return header.error();
  if (base::Result<> r = reader.SkipQuestions(); !r) return r.error();
  std::vector<boost::asio::ip::address> out;
  for (;;) {
    base::Result<std::optional<wire::RecordHeader>> rh = reader.AnswerHeader();
    if (!rh) return rh.error();
    if (!*rh) break;
    base::Result<std::span<const std::uint8_t>> data = reader.RecordData();
    if (!data) return data.error();
    if ((*rh)->klass != kClassIN) continue;
    if ((*rh)->type == kTypeA && data->size() == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(data->begin(), data->end(), b.begin());
      out.emplace_back(boost::asio::ip::address_v4(b));
    } else if ((*rh)->type == kTypeAAAA && data->size() == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(data->begin(), data->end(), b.begin());
      out.emplace_back(boost::asio::ip::address_v6(b));
    }
  }
  return out;
}

std::string Frame(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 2);
  Put16(out, static_cast<std::uint16_t>(message.size()));
  out.append(message);
  return out;
}

void TakeFrames(std::string& buffer, std::vector<std::string>& out) {
  std::size_t off = 0;
  while (buffer.size() - off >= 2) {
    const std::size_t length = Get16(Bytes(buffer), off);
    if (buffer.size() - off - 2 < length) break;
    out.emplace_back(buffer.substr(off + 2, length));
    off += 2 + length;
  }
  buffer.erase(0, off);
}

}  // namespace engine::dns
