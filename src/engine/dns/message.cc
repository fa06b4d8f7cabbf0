/*
 * Handles DNS messages in wire form. It parses single-question queries, builds replies that echo
 * the query's question bytes, walks resource records to read or rewrite TTLs, strips IPv6 hints
 * from HTTPS records, extracts A and AAAA addresses, and adds or removes two-byte length frames.
 * Header and name reading go through platform::dns's Reader. Records finds each record's TTL
 * position and data so that the TTL helpers can edit the string in place. RemoveIpv6Hints walks
 * names itself because shrinking a record shifts every later byte, and each compression pointer
 * past the change must be rewritten.
 */
#include "engine/dns/message.h"

#include <algorithm>

#include "platform/dns/dns.h"

namespace engine::dns {
namespace {

using base::Error;
namespace wire = platform::dns;

constexpr std::size_t kHeaderSize = wire::kHeaderSize;
// These are header flag bits: QR marks a response, RD and RA mean recursion desired and available,
// and the opcode occupies bits 11..14.
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kFlagRecursionDesired = 0x0100;
constexpr std::uint16_t kFlagRecursionAvailable = 0x0080;
constexpr std::uint16_t kOpcodeMask = 0x7800;
// A pointer to offset 12, where the question's name starts in every reply built here.
constexpr std::uint16_t kPointerToQuestion = 0xC000 | kHeaderSize;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// These are big-endian reads with no bounds check; each caller checks the length first.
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

// Overwrites four bytes in place, big-endian, so off..off+3 must already exist in out.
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
    // An OPT record's TTL field carries extended rcode and flag bits rather than a lifetime, so
    // its value is kept.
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
  // Replies, non-standard opcodes and anything other than exactly one question are refused as
  // malformed.
  if ((header->flags & kFlagResponse) != 0) return Malformed("not a query");
  if ((header->flags & kOpcodeMask) != 0) return Malformed("not a standard query");
  if (header->questions != 1) return Malformed("expected one question");
  Query q;
  q.id = header->id;
  q.flags = header->flags;
  std::size_t off = kHeaderSize;
  base::Result<std::string> name = reader.ReadName(off);
  if (!name) return Malformed(name.error().message());
  // ReadName has moved off past the name, and type and class need four more bytes.
  if (off + 4 > message.size()) return Malformed("insufficient data for question");
  q.type = Get16(message, off);
  q.klass = Get16(message, off + 2);
  off += 4;
  // The raw question (the name as it sits on the wire, plus type and class) is kept so BuildReply
  // can echo it back unchanged.
  q.question.assign(reinterpret_cast<const char*>(message.data() + kHeaderSize), off - kHeaderSize);
  q.name = std::move(*name);
  if (!q.name.empty()) q.name.pop_back();  // the trailing dot; the root becomes ""
  // Only ASCII letters are folded; every other byte passes through.
  std::transform(q.name.begin(), q.name.end(), q.name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return q;
}

// Needs only the twelve header bytes, so it can read an id from a message too damaged to parse.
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
  // Example: query flags 0x0100 with rcode 3 give 0x8183, meaning QR set, RD copied, RA set and
  // rcode 3, with AA, TC and the remaining bits clear.
  Put16(out, static_cast<std::uint16_t>(kFlagResponse | (query_flags & kOpcodeMask) |
                                        (query_flags & kFlagRecursionDesired) |
                                        kFlagRecursionAvailable | (rcode & 0x0F)));
  // The answer, authority and additional counts start at zero; BuildAddressReply patches the
  // answer count afterwards.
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
    // An IPv4 address goes only into an A reply and an IPv6 address only into an AAAA reply. For
    // any other query type every address is skipped and the reply has no answers.
    if (v4 != (query.type == kTypeA) || (!v4 && query.type != kTypeAAAA)) continue;
    // Each answer's owner name points at the question name at offset 12, which BuildReply always
    // places there.
    Put16(out, kPointerToQuestion);
    Put16(out, query.type);
    Put16(out, kClassIN);
    // Four zero bytes reserve the TTL field, which Set32 then fills.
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
  // Bytes 6 and 7 hold the answer count, left zero by BuildReply until the number of kept
  // addresses is known.
  out[6] = static_cast<char>(count >> 8);
  out[7] = static_cast<char>(count & 0xFF);
  return out;
}

int ResponseCode(std::string_view message) {
  if (message.size() < kHeaderSize) return -1;
  // The rcode is the low four bits of the fourth header byte, and -1 marks a message shorter than
  // a header.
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
  // Questions are only skipped. The answer, authority and additional records that follow are
  // returned, in that order.
  for (std::uint16_t i = 0; i < header->questions; ++i) {
    if (base::Result<std::string> n = reader.ReadName(off); !n) return n.error();
    if (off + 4 > msg.size()) return Error::Msg("insufficient data for question");
    off += 4;
  }
  const std::size_t total =
      std::size_t{header->answers} + header->authorities + header->additionals;
  std::vector<RecordView> out;
  // The counts come from the header and may exceed what the message holds, so the reservation is
  // capped. The loop then fails on the first record that runs out of bytes.
  out.reserve(std::min<std::size_t>(total, 64));
  for (std::size_t i = 0; i < total; ++i) {
    if (base::Result<std::string> n = reader.ReadName(off); !n) return n.error();
    if (off + 10 > msg.size()) return Error::Msg("insufficient data for resource header");
    RecordView r;
    r.type = Get16(msg, off);
    r.klass = Get16(msg, off + 2);
    r.ttl = Get32(msg, off + 4);
    // ttl_offset is the TTL field's position in the message, which lets EachTtl overwrite it in
    // place.
    r.ttl_offset = off + 4;
    const std::uint16_t length = Get16(msg, off + 8);
    off += 10;
    if (off + length > msg.size()) return Error::Msg("resource length too long");
    // data views the message's own bytes, so it stays valid only while that buffer lives
    // unchanged.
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
  // Example: a TTL of 30 aged by 45 seconds becomes 0 rather than wrapping.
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
  // With no records, or only OPT, the result is 0.
  return min;
}

namespace {

constexpr std::uint16_t kSvcParamIpv6Hint = 6;

// Walks the name at `off` without following pointers: where its compression pointer sits (if it
// ends in one) goes to `pointers`, and `off` moves past it.
base::Result<void> SkipName(std::span<const std::uint8_t> msg, std::size_t& off,
                            std::vector<std::size_t>& pointers) {
  // The 128-label bound makes an endless or oversized name fail instead of running on.
  for (std::size_t labels = 0; labels < 128; ++labels) {
    if (off >= msg.size()) return Error::Msg("insufficient data for name");
    const std::uint8_t len = msg[off];
    if (len == 0) {
      ++off;
      return {};
    }
    // A pointer ends the name. Its position is recorded so that RemoveIpv6Hints can retarget it
    // once bytes move.
    if ((len & 0xC0) == 0xC0) {
      if (off + 2 > msg.size()) return Error::Msg("insufficient data for name");
      pointers.push_back(off);
      off += 2;
      return {};
    }
    // Labels whose top two bits are 01 or 10 are refused.
    if ((len & 0xC0) != 0) return Error::Msg("invalid label");
    off += 1 + std::size_t{len};
  }
  return Error::Msg("name too long");
}

// How many names of the record's data come first, and the bytes before the first, for the types
// whose data may carry compressed names (RFC 1035).
std::pair<int, std::size_t> NamesInData(std::uint16_t type) {
  // Each pair is the number of names and the bytes before the first name; unlisted types yield no
  // names to walk.
  switch (type) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12:  // NS MD MF CNAME MB MG MR PTR
      return {1, 0};
    case 6: case 14:  // SOA, MINFO
      return {2, 0};
    case 15:  // MX: the preference, then the exchange
      return {1, 2};
    default:
      return {0, 0};
  }
}

}  // namespace

base::Result<bool> RemoveIpv6Hints(std::string& message) {
  const std::span<const std::uint8_t> msg = Bytes(message);
  wire::Reader reader(msg);
  base::Result<wire::Header> header = reader.ReadHeader();
  if (!header) return header.error();
  std::vector<std::size_t> pointers;
  std::size_t off = kHeaderSize;
  // Unlike Records, this walks names itself, so every compression pointer in questions, owner
  // names and the listed record data lands in pointers.
  for (std::uint16_t i = 0; i < header->questions; ++i) {
    if (base::Result<void> r = SkipName(msg, off, pointers); !r) return r.error();
    if (off + 4 > msg.size()) return Error::Msg("insufficient data for question");
    off += 4;
  }
  // Each changed record: where its data starts and ends in the message, and its new data.
  struct Edit {
    std::size_t start, end;
    std::string data;
  };
  std::vector<Edit> edits;
  const std::size_t total =
      std::size_t{header->answers} + header->authorities + header->additionals;
  for (std::size_t i = 0; i < total; ++i) {
    if (base::Result<void> r = SkipName(msg, off, pointers); !r) return r.error();
    if (off + 10 > msg.size()) return Error::Msg("insufficient data for resource header");
    const std::uint16_t type = Get16(msg, off);
    const std::size_t start = off + 10;
    // The data length occupies the last two of the ten header bytes.
    const std::size_t end = start + Get16(msg, off + 8);
    if (end > msg.size()) return Error::Msg("insufficient data for resource data");
    off = end;
    auto [names, skip] = NamesInData(type);
    std::size_t at = start + skip;
    for (int n = 0; n < names; ++n) {
      // Names in record data are walked within msg.first(end), so a name cannot run past its own
      // record.
      if (base::Result<void> r = SkipName(msg.first(end), at, pointers); !r) return r.error();
    }
    // Data shorter than three bytes cannot hold SvcPriority plus even a root target name, so such
    // records are left as they are.
    if (type != kTypeHTTPS || end - start < 3) continue;
    // SvcPriority, TargetName (uncompressed, but a pointer is moved like any other), SvcParams.
    std::size_t param = start + 2;
    if (base::Result<void> r = SkipName(msg.first(end), param, pointers); !r) return r.error();
    // The kept data starts with SvcPriority and the target name, copied unchanged.
    std::string data(message, start, param - start);
    bool removed = false;
    while (param < end) {
      if (param + 4 > end) return Error::Msg("insufficient data for service parameter");
      // A parameter is a two-byte key, a two-byte length, then the value; next is where the
      // following parameter starts.
      const std::size_t next = param + 4 + Get16(msg, param + 2);
      if (next > end) return Error::Msg("insufficient data for service parameter");
      if (Get16(msg, param) == kSvcParamIpv6Hint) {
        removed = true;
      } else {
        data.append(message, param, next - param);
      }
      param = next;
    }
    // Records are walked in message order, so edits come out sorted by start, which the copy loop
    // below relies on.
    if (removed) edits.push_back({start, end, std::move(data)});
  }
  // When nothing was removed, the message stays as it was and false is returned.
  if (edits.empty()) return false;

  // Where an offset of the old message lands in the new one.
  const auto moved = [&edits](std::size_t at) {
    // Only edits that end at or before an offset shift it. A pointer inside an edited record sits
    // before the removed parameters, so only earlier edits move it. Example: an edit ending at 200
    // that shrinks a record from 40 to 20 bytes moves a pointer at 250 to 230 and a target of 210
    // to 190, while a target of 12 stays 12.
    std::size_t shift = 0;
    for (const Edit& e : edits) {
      if (e.end <= at) shift += (e.end - e.start) - e.data.size();
    }
    return at - shift;
  };
  std::string out;
  out.reserve(message.size());
  std::size_t copied = 0;
  for (const Edit& e : edits) {
    // The two bytes before an edit's start hold its old data length. Copying stops there, and the
    // new length is written in their place.
    out.append(message, copied, e.start - 2 - copied);
    Put16(out, static_cast<std::uint16_t>(e.data.size()));
    out += e.data;
    copied = e.end;
  }
  out.append(message, copied, std::string::npos);
  // msg still views the original message, which is replaced only at the end, so each pointer's old
  // value and target are read from it.
  for (const std::size_t p : pointers) {
    const std::size_t target = Get16(msg, p) & 0x3FFF;
    const std::size_t to = moved(target);
    const std::size_t where = moved(p);
    out[where] = static_cast<char>(0xC0 | (to >> 8));
    out[where + 1] = static_cast<char>(to & 0xFF);
  }
  message = std::move(out);
  return true;
}

base::Result<std::vector<boost::asio::ip::address>> AnswerAddresses(std::string_view message) {
  const std::span<const std::uint8_t> msg = Bytes(message);
  wire::Reader reader(msg);
  base::Result<wire::Header> header = reader.ReadHeader();
  if (!header) return header.error();
  if (base::Result<> r = reader.SkipQuestions(); !r) return r.error();
  std::vector<boost::asio::ip::address> out;
  for (;;) {
    // Records are read until the reader reports none left, and a malformed record fails the whole
    // call.
    base::Result<std::optional<wire::RecordHeader>> rh = reader.AnswerHeader();
    if (!rh) return rh.error();
    if (!*rh) break;
    base::Result<std::span<const std::uint8_t>> data = reader.RecordData();
    if (!data) return data.error();
    // Only class IN records whose data length matches A or AAAA become addresses; every other
    // record is passed over.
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
  // Prepends a two-byte big-endian length, as DNS over TCP uses.
  Put16(out, static_cast<std::uint16_t>(message.size()));
  out.append(message);
  return out;
}

void TakeFrames(std::string& buffer, std::vector<std::string>& out) {
  std::size_t off = 0;
  // Takes frames off the front while whole ones remain, keeping any partial frame for the next
  // call. Example: buffer 00 03 'a' 'b' 'c' 00 05 'x' yields "abc" and keeps 00 05 'x'.
  while (buffer.size() - off >= 2) {
    const std::size_t length = Get16(Bytes(buffer), off);
    if (buffer.size() - off - 2 < length) break;
    out.emplace_back(buffer.substr(off + 2, length));
    off += 2 + length;
  }
  buffer.erase(0, off);
}

}  // namespace engine::dns
