#pragma once
// The request a client sends at the start of a Trojan stream: the hex SHA-224 of the password,
// CRLF, a command, the target in SOCKS5 address form, CRLF. The server answers with nothing of
// its own: every byte it sends back is the target's.
// Thread-safe: pure functions.
#include <cstdint>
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

}  // namespace engine::outbound
