#pragma once
// The request a client sends at the start of a Trojan stream: the hex SHA-224 of the password,
// CRLF, a command, the target in SOCKS5 address form, CRLF. The server answers with nothing of
// its own: every byte it sends back is the target's.
// Thread-safe: pure functions.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/core/destination.h"

namespace engine::outbound {

// CMD field.
inline constexpr std::uint8_t kTrojanConnect = 0x01;
inline constexpr std::uint8_t kTrojanUdpAssociate = 0x03;

// The 56 lower-case hex characters of SHA-224(password), the password taken as raw bytes.
std::string TrojanKey(std::string_view password);

// key CRLF command ATYP DST.ADDR DST.PORT CRLF. A name is sent as given (not resolved); one
// longer than 255 bytes cannot be encoded and fails with "domain name too long: <length> bytes".
base::Result<std::string> EncodeTrojanRequest(std::string_view key, std::uint8_t command,
                                              const Destination& dest);

// After a UDP ASSOCIATE request, each datagram either way is one frame: ATYP DST.ADDR DST.PORT,
// Length(2), CRLF, payload. The address is where the datagram goes (client to server) or where
// it came from (server to client).
struct TrojanUdpFrame {
  Destination from;
  std::size_t header_size = 0;  // bytes before the payload
  std::size_t length = 0;       // of the payload that follows
};

// Appends the frame carrying `payload` to `dest`. Errors: a name longer than 255 bytes, a
// payload longer than 65535 bytes.
base::Result<void> AppendTrojanUdpFrame(const Destination& dest,
                                        std::span<const std::uint8_t> payload, std::string& out);

// Reads a frame's header at the start of `in`: nullopt when `in` ends before the header does.
// Errors (the stream is then unusable): an unknown address type, no CRLF after the length.
base::Result<std::optional<TrojanUdpFrame>> ParseTrojanUdpFrame(std::span<const std::uint8_t> in);

}  // namespace engine::outbound
