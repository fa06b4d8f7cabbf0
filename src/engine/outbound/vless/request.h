#pragma once
// The VLESS headers. The client sends version 00, the 16-byte user id, the addons (the flow),
// a command and, for TCP and UDP, port then address; the server answers version 00 and its own
// addons, then payload. Address types are VLESS's own: 01 IPv4, 02 domain, 03 IPv6.
// Thread-safe: pure functions; a VlessResponseParser belongs to one connection.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/core/destination.h"

namespace engine::outbound {

// The node's `uuid` text cannot be a VLESS user id.
inline constexpr base::ErrorKind ErrBadUserId{"vless: invalid user id"};
// The node's `flow` is not one this client speaks.
inline constexpr base::ErrorKind ErrBadFlow{"vless: unsupported flow"};
// The destination cannot be sent (a name that is too long, empty, or not plain ASCII).
inline constexpr base::ErrorKind ErrBadDestination{"vless: destination cannot be encoded"};
// The server's response header is not version 00.
inline constexpr base::ErrorKind ErrBadResponse{"vless: bad response header"};

using VlessUserId = std::array<std::uint8_t, 16>;

// A UUID in 8-4-4-4-12 form or as 32 bare hex digits (either case) gives its bytes in order.
// Any other text of 1 to 30 bytes maps to the UUID version 5 of SHA-1(16 zero bytes || text).
// Errors (ErrBadUserId): empty, 31 bytes or longer without being a UUID.
base::Result<VlessUserId> ParseVlessUserId(std::string_view text);

// The flow of a node entry: none, or vision. "xtls-rprx-vision-udp443" is vision that also
// allows UDP to port 443; on the wire it is plain vision.
enum class VlessFlow { kNone, kVision };
inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";
inline constexpr std::string_view kFlowVisionUdp443 = "xtls-rprx-vision-udp443";
// Errors: ErrBadFlow for anything but "", kFlowVision and kFlowVisionUdp443.
base::Result<VlessFlow> ParseVlessFlow(std::string_view text);

// Command byte.
inline constexpr std::uint8_t kVlessCommandTcp = 0x01;
inline constexpr std::uint8_t kVlessCommandUdp = 0x02;
inline constexpr std::uint8_t kVlessCommandMux = 0x03;  // XUDP; no port, no address

// Address types.
inline constexpr std::uint8_t kVlessAddrIpv4 = 0x01;
inline constexpr std::uint8_t kVlessAddrDomain = 0x02;
inline constexpr std::uint8_t kVlessAddrIpv6 = 0x03;

// The whole request header. `dest` is required for TCP and UDP and ignored for mux. IP literals
// given as names ("192.0.2.1", "[2001:db8::1]") and IPv4-mapped IPv6 addresses go out as IPv4 /
// IPv6 addresses. A name must be 1 to 255 bytes of A-Z a-z 0-9 - . _; internationalised names
// are refused rather than converted (pass their xn-- form). Errors: ErrBadDestination.
base::Result<std::string> EncodeVlessRequest(const VlessUserId& id, VlessFlow flow,
                                             std::uint8_t command,
                                             const std::optional<Destination>& dest);

// Appends port (2) then the address in VLESS's types, with the rules of EncodeVlessRequest.
// Errors: ErrBadDestination.
base::Result<void> AppendVlessAddress(const Destination& dest, std::string& out);

struct ParsedVlessAddress {
  Destination dest;
  std::size_t size = 0;  // bytes taken from the input
};
// Reads port and address at the start of `in`: nullopt when `in` ends first. Errors:
// ErrBadResponse for an unknown address type.
base::Result<std::optional<ParsedVlessAddress>> ParseVlessAddress(std::span<const std::uint8_t> in);

// Reads the response header off the front of the downlink, however it is split across reads.
class VlessResponseParser {
 public:
  // Consumes header bytes from the front of `in` and returns how many; the rest is payload.
  // Errors: ErrBadResponse for a version other than 00.
  base::Result<std::size_t> Feed(std::span<const std::uint8_t> in);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kVersion, kAddonsLength, kAddons, kDone };
  State state_ = State::kVersion;
  std::size_t addons_left_ = 0;
};

}  // namespace engine::outbound
