#pragma once
// DNS messages as the engine's DNS module handles them: a query read from a client (header and
// its one question), replies built for it, and the records of an answer walked to read or rewrite
// their TTLs. Names are read with the project's RFC 1035 reader (platform/dns), which follows
// compression pointers only backwards and caps a name at 255 bytes, so a crafted message can
// neither loop nor grow a name; every length is checked against the bytes present.
// Thread-compatible: plain functions and values.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"

namespace engine::dns {

// A message that cannot be read as a query: answered with FORMERR when its header could be read,
// dropped otherwise.
inline constexpr base::ErrorKind ErrMalformedQuery{"malformed DNS query"};

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kTypeHTTPS = 65;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr int kRcodeSuccess = 0;
inline constexpr int kRcodeFormatError = 1;
inline constexpr int kRcodeServerFailure = 2;
inline constexpr int kRcodeNameError = 3;

// The two-byte length that frames each message over TCP.
inline constexpr std::size_t kMaxMessageSize = 65535;

struct Query {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  // Lower-cased, without the trailing dot; the root is "".
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  // The question as it came on the wire (name, type, class), echoed in replies.
  std::string question;
};

// Reads a client's query. Errors (all of kind ErrMalformedQuery): too short for a header, a
// response rather than a query, an opcode other than QUERY, no question or more than one, a
// question that runs past the message or whose name is malformed.
base::Result<Query> ParseQuery(std::span<const std::uint8_t> message);
base::Result<Query> ParseQuery(std::string_view message);

// The id of a message that has at least a header, for answering what cannot be parsed.
bool ReadId(std::string_view message, std::uint16_t& id, std::uint16_t& flags);

// A reply with no records: the query's id and question, the response bit, RD copied, RA set, and
// `rcode`. A query whose question could not be read gets a header-only reply (`question` empty).
std::string BuildReply(std::uint16_t id, std::uint16_t query_flags, std::string_view question,
                       int rcode);
std::string BuildReply(const Query& query, int rcode);

// A successful reply with one address record per entry, each with `ttl`, named by a pointer to
// the question's name. Addresses of the other family than the query's type are skipped.
std::string BuildAddressReply(const Query& query, const std::vector<boost::asio::ip::address>& ips,
                              std::uint32_t ttl);

// The response code of a reply (the header's low four bits); -1 when there is no header.
int ResponseCode(std::string_view message);

// Sets the id of a message in place (an answer from upstream or the cache carries another).
void SetId(std::string& message, std::uint16_t id);

// One resource record of a message, as the walk below sees it.
struct RecordView {
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::size_t ttl_offset = 0;  // where the TTL sits in the message
  std::span<const std::uint8_t> data;
};

// Every record of the answer, authority and additional sections in order. Errors name what was
// short or wrong ("insufficient data for name", "invalid pointer", ...).
base::Result<std::vector<RecordView>> Records(std::string_view message);

// Sets the TTL of every record (the OPT pseudo-record, whose TTL field carries flags, excepted).
base::Result<void> RewriteTtl(std::string& message, std::uint32_t ttl);
// Subtracts `elapsed` seconds from every TTL, stopping at 0 (a cached answer served later).
base::Result<void> AgeTtl(std::string& message, std::uint32_t elapsed);
// The smallest TTL among the records (OPT excepted); 0 when there are none.
base::Result<std::uint32_t> MinTtl(std::string_view message);

// Removes the ipv6hint parameter from every HTTPS record, shortening the records and moving the
// compression pointers of the names after them (in owner names and in the records whose data
// may hold compressed names: NS, CNAME, SOA, PTR, MX and the other types of RFC 1035). True when
// something was removed; a message that does not read well is left as it is, with the error.
base::Result<bool> RemoveIpv6Hints(std::string& message);

// The A and AAAA addresses among the answer section's records.
base::Result<std::vector<boost::asio::ip::address>> AnswerAddresses(std::string_view message);

// A DNS message over TCP: its two-byte big-endian length, then the message.
std::string Frame(std::string_view message);

// Splits complete framed messages off the front of `buffer`, leaving a partial one in place.
// Each message found is appended to `out`.
void TakeFrames(std::string& buffer, std::vector<std::string>& out);

}  // namespace engine::dns
