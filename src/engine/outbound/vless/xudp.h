#pragma once
// XUDP: UDP datagrams inside a VLESS mux request (command 03), the only way vision carries UDP.
// Each datagram is one frame, meta_len (2) || meta || data_len (2) || data. The client's first
// meta is 00 00 (session 0), 01 (new), 01 (has data), 02 (UDP), port, address, 8 bytes of global
// id (zero: none); later ones are 00 00 02 (keep) 01 02 port address, the destination free to
// change per datagram. The server's meta is 00 00 status option [02 port address], followed by
// data when option is 01; status 02 (keep) carries data from the address, 04 (keep-alive) is
// skipped, anything else ends the session.
// Thread-safe: pure functions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "engine/core/destination.h"

namespace engine::outbound {

// The server ended the XUDP session (a status other than keep or keep-alive, a short meta).
inline constexpr base::ErrorKind ErrXudpEnded{"vless: the server ended the XUDP session"};

// The largest datagram sent on this path (the reference client's limit).
inline constexpr std::size_t kXudpMaxPayload = 7526;

// Appends the frame for `payload` to `to`; `first` for the connection's first datagram.
// Errors: ErrBadDestination, a payload over 65535 bytes.
base::Result<void> AppendXudpFrame(bool first, const Destination& to,
                                   std::span<const std::uint8_t> payload, std::string& out);

struct XudpFrame {
  bool keep_alive = false;          // nothing to deliver
  std::optional<Destination> from;  // the source, when the meta names one
  std::size_t header_size = 0;      // meta_len, meta and data_len
  std::size_t length = 0;           // data that follows the header
};

// Reads a server frame's header at the start of `in`: nullopt when `in` ends first. Errors:
// ErrXudpEnded, ErrBadResponse (an address that does not parse).
base::Result<std::optional<XudpFrame>> ParseXudpFrame(std::span<const std::uint8_t> in);

}  // namespace engine::outbound
