#include "altls/lookup/resolver_pins.h"

#include <array>
#include <optional>

#include "base/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/dns/dns.h"

namespace altls {
namespace {

namespace dns = platform::dns;

base::Error Kind(const base::ErrorKind& kind, const std::string& detail) {
  return base::Error(kind).Wrapf("%w: " + detail);
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string tlsaPresentation(std::span<const std::uint8_t> rdata) {
  return std::to_string(rdata[0]) + " " + std::to_string(rdata[1]) + " " +
         std::to_string(rdata[2]) + " " + platform::crypto::HexEncode(rdata.subspan(3));
}

base::Result<std::string> readFramed(const Conn& conn, const Context& ctx) {
  std::array<std::uint8_t, 2> prefix{};
  if (base::Result<> r = ReadFull(conn, prefix, ctx); !r) return r.error();
  const std::size_t length = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
  if (length == 0) {
    return base::Error::Msg("implausible answer length " + std::to_string(length));
  }
  std::string answer(length, '\0');
  if (base::Result<> r = ReadFull(
          conn, std::span(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size()), ctx);
      !r) {
    return r.error();
  }
  return answer;
}

base::Result<PinSet> parseTLSAAnswer(std::span<const std::uint8_t> answer, std::string_view qname) {
  dns::Reader reader(answer);
  base::Result<dns::Header> header = reader.ReadHeader();
  if (!header) return Kind(ErrNoPin, "malformed DNS answer: " + header.error().message());
  if (header->rcode() == dns::kRCodeNameError) return base::Error(ErrNameNotResolved);
  if (header->rcode() != dns::kRCodeSuccess) {
    return Kind(ErrNoPin, "the resolver answered " + dns::RCodeName(header->rcode()));
  }
  if (base::Result<> r = reader.SkipQuestions(); !r) {
    return Kind(ErrNoPin, "malformed question section: " + r.error().message());
  }
  std::vector<std::string> texts;
  std::chrono::nanoseconds ttl{0};
  for (;;) {
    base::Result<std::optional<dns::RecordHeader>> rr = reader.AnswerHeader();
    if (!rr) return Kind(ErrNoPin, "malformed answer section: " + rr.error().message());
    if (!*rr) break;
    const dns::RecordHeader& h = **rr;
    if (h.type != dns::kTypeTLSA || h.klass != dns::kClassIN || !dns::NamesEqual(h.name, qname)) {
      if (base::Result<> r = reader.SkipRecordData(); !r) {
        return Kind(ErrNoPin, "malformed answer section: " + r.error().message());
      }
      continue;
    }
    base::Result<std::span<const std::uint8_t>> data = reader.RecordData();
    if (!data) return Kind(ErrNoPin, "malformed TLSA record: " + data.error().message());
    if (data->size() < 4) continue;
    texts.push_back(tlsaPresentation(*data));
    const std::chrono::nanoseconds record_ttl = std::chrono::seconds(h.ttl);
    // A TTL of 0 is replaced by any later record's TTL.
    if (ttl == std::chrono::nanoseconds::zero() || record_ttl < ttl) ttl = record_ttl;
  }
  PinSet set = NewPinSet(texts);
  set.ttl = ttl;
  return set;
}

base::Result<std::string> parseAddrAnswer(std::span<const std::uint8_t> answer,
                                          std::string_view name) {
  dns::Reader reader(answer);
  base::Result<dns::Header> header = reader.ReadHeader();
  if (!header) {
    return Kind(ErrResolverUnavailable, "malformed DNS answer: " + header.error().message());
  }
  if (header->rcode() != dns::kRCodeSuccess) {
    return Kind(ErrUnreachable, "the resolver answered " + dns::RCodeName(header->rcode()) +
                                    " for " + std::string(name));
  }
  if (base::Result<> r = reader.SkipQuestions(); !r) {
    return Kind(ErrResolverUnavailable, "malformed question section: " + r.error().message());
  }
  for (;;) {
    base::Result<std::optional<dns::RecordHeader>> rr = reader.AnswerHeader();
    if (!rr) {
      return Kind(ErrResolverUnavailable, "malformed answer section: " + rr.error().message());
    }
    if (!*rr) break;
    if ((*rr)->type != dns::kTypeA) {
      if (base::Result<> r = reader.SkipRecordData(); !r) {
        return Kind(ErrResolverUnavailable, "malformed answer section: " + r.error().message());
      }
      continue;
    }
    base::Result<std::span<const std::uint8_t>> data = reader.RecordData();
    if (data && data->size() != 4) data = base::Error::Msg("A record data is not 4 bytes");
    if (!data) return Kind(ErrResolverUnavailable, "malformed A record: " + data.error().message());
    const std::span<const std::uint8_t> a = *data;
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  }
  return Kind(ErrUnreachable, std::string(name) + " has no address");
}

base::Result<std::string> ResolverPins::exchange(const Context& caller,
                                                 const std::string& message) {
  const Context ctx = caller.WithTimeout(kResolverLimit);
  if (Addr.empty()) {
    return Kind(ErrResolverUnavailable,
                "cannot reach the veln resolver: no resolver address is configured");
  }
  base::Result<Conn> conn = DialerOr(Dial)(ctx, "tcp", Addr);
  if (!conn) {
    return Kind(ErrResolverUnavailable,
                "cannot reach the veln resolver: " + conn.error().message());
  }
  // The length prefix of DNS over TCP, then the message, in one write.
  std::string framed;
  framed.reserve(2 + message.size());
  framed.push_back(static_cast<char>(message.size() >> 8));
  framed.push_back(static_cast<char>(message.size() & 0xFF));
  framed += message;
  if (base::Result<> r = WriteAll(*conn, AsBytes(framed), ctx); !r) {
    return Kind(ErrResolverUnavailable, "writing the DNS query: " + r.error().message());
  }
  base::Result<std::string> answer = readFramed(*conn, ctx);
  if (!answer) {
    return Kind(ErrResolverUnavailable, "reading the DNS answer: " + answer.error().message());
  }
  return answer;  // the connection closes here, as on every path above
}

base::Result<PinSet> ResolverPins::query(const Context& ctx, const std::string& name) {
  const std::string qname = "_443._tcp." + name + ".";
  if (qname.size() > dns::kMaxNameLength) {
    return Kind(ErrNoPin, base::Quote(qname) + " is not a usable name");
  }
  base::Result<std::string> message = dns::BuildQuery(qname, dns::kTypeTLSA);
  if (!message) return Kind(ErrNoPin, message.error().message());
  base::Result<std::string> answer = exchange(ctx, *message);
  if (!answer) return answer.error();
  return parseTLSAAnswer(AsBytes(*answer), qname);
}

base::Result<PinSet> ResolverPins::PinsFor(const Context& ctx, std::string_view raw_name) {
  const std::string name = hostOnly(raw_name);
  if (name.empty()) return Kind(ErrNoPin, "empty name");
  if (std::optional<PinSet> hit = cache_.get(name, clockOf(Now))) return *hit;
  base::Result<PinSet> pins = query(ctx, name);
  if (!pins) return pins.error();
  cache_.put(name, *pins, clockOf(Now));
  return pins;
}

base::Result<std::string> ResolverPins::queryAddr(const Context& ctx, const std::string& name) {
  const std::string qname = name + ".";
  if (qname.size() > dns::kMaxNameLength) {
    return Kind(ErrUnreachable, base::Quote(name) + " is not a usable name");
  }
  base::Result<std::string> message = dns::BuildQuery(qname, dns::kTypeA);
  if (!message) return Kind(ErrUnreachable, message.error().message());
  base::Result<std::string> answer = exchange(ctx, *message);
  if (!answer) return answer.error();
  return parseAddrAnswer(AsBytes(*answer), name);
}

base::Result<std::string> ResolverPins::AddrFor(const Context& ctx, std::string_view raw_name) {
  const std::string name = hostOnly(raw_name);
  if (name.empty()) return Kind(ErrUnreachable, "empty name");
  base::Result<std::string> addr = queryAddr(ctx, name);
  if (!addr) return addr.error();
  if (addr->find(':') == std::string::npos) return *addr + ":443";
  return "[" + *addr + "]:443";
}

}  // namespace altls
