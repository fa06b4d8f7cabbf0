#pragma once
// Recognisers for a client's first bytes on a TCP connection: a TLS ClientHello (its server name),
// an HTTP/1 request (its Host) and a DNS query; and for a UDP flow's first datagram, a DNS query. Each is total over any input: it never reads past
// `data`, and it tells "need more bytes" from "not this protocol" from "found", so a caller can
// read again while the answer is kNeedMore. Once a recogniser has decided, more bytes never change
// the decision. Pure functions; thread-safe.
#include <cstdint>
#include <span>
#include <string>

namespace engine::router {

enum class SniffStatus { kNeedMore, kNotThis, kFound };

struct SniffResult {
  SniffStatus status = SniffStatus::kNeedMore;
  // kFound only: the name the client asked for, as it sent it (may be empty: no SNI, no Host).
  std::string domain;
};

// A ClientHello in one or more TLS handshake records; the domain is the server_name extension's
// host_name. A malformed ClientHello is kNotThis.
SniffResult SniffTlsClientHello(std::span<const std::uint8_t> data);

// A request line "METHOD target HTTP/1.x" and a complete header block (at most kMaxHttpHead
// bytes). The domain is the host of an absolute-form target, else the Host header, without port
// and IPv6 brackets. A malformed head, or two Host headers, is kNotThis.
inline constexpr std::size_t kMaxHttpHead = 64 * 1024;
SniffResult SniffHttpRequest(std::span<const std::uint8_t> data);

// A DNS query over TCP: its two-byte length, then a query message with one question whose name
// reads well. Found without a domain. Anything else is kNotThis.
SniffResult SniffDnsOverTcp(std::span<const std::uint8_t> data);

// The same query as one UDP datagram's payload, without the length. Never kNeedMore: a datagram
// is whole.
SniffResult SniffDnsOverUdp(std::span<const std::uint8_t> data);

// "tls", "http", "dns": the protocol names the recognisers above report.
inline constexpr char kProtocolTls[] = "tls";
inline constexpr char kProtocolHttp[] = "http";
inline constexpr char kProtocolDns[] = "dns";

}  // namespace engine::router
