#pragma once
// Error kinds shared by every layer of the engine. A dialer marks its failure with one of the
// dial kinds so that an inbound can tell its client why (a SOCKS reply code, an HTTP status)
// without knowing which outbound produced it.
#include "base/error.h"

namespace engine {

// The peer ended its stream before a message was complete.
inline constexpr base::ErrorKind ErrUnexpectedEof{"unexpected end of stream"};
// A read or write failed at the socket level.
inline constexpr base::ErrorKind ErrIo{"i/o error"};
// An operation ran past its deadline (dial, handshake, idle connection).
inline constexpr base::ErrorKind ErrTimeout{"i/o timeout"};
// The stream was closed locally while an operation was pending.
inline constexpr base::ErrorKind ErrClosed{"use of closed connection"};

// Dial outcomes an inbound reports to its client.
inline constexpr base::ErrorKind ErrConnectionRefused{"connection refused"};
inline constexpr base::ErrorKind ErrHostUnreachable{"no route to host"};
inline constexpr base::ErrorKind ErrNetworkUnreachable{"network is unreachable"};
inline constexpr base::ErrorKind ErrNotAllowed{"connection not allowed"};

}  // namespace engine
