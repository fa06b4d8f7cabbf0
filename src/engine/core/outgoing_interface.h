#pragma once
// Keeps the engine's own outgoing sockets on the machine's physical default interface, so that
// routes sending the machine's traffic into a TUN device never capture the engine's own
// connections (which would loop back into it). While enabled, every socket the engine opens for
// outgoing traffic is bound (SO_BINDTODEVICE) to the interface of the main routing table's
// default route for its family; the kernel then ignores routes through other devices for it.
// The default route is read again whenever the kernel reports a change of links, addresses or
// routes. Destinations on this machine (loopback, an address of one of its interfaces) are left
// unbound: the kernel's local table delivers them before any policy rule.
// Process-wide, as the routing table is: enabled by each engine that asks for it and disabled
// when the last of them stops. Thread-safe.
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"

namespace engine {

// Turns the binding on for one more user, or off for one fewer. Enabling fails only when the
// routing socket cannot be opened.
base::Result<void> EnableOutgoingInterface();
void DisableOutgoingInterface();

// The interface a socket to `dest` is bound to now: nothing when the binding is off, when
// `dest` is on this machine, or when the main table has no default route.
std::optional<std::string> OutgoingInterfaceFor(const boost::asio::ip::address& dest);

// Binds the socket `fd` for a connection to `dest` as OutgoingInterfaceFor says. Errors read
// "bind to interface eth0: <cause>".
base::Result<void> BindOutgoingSocket(int fd, const boost::asio::ip::address& dest);

}  // namespace engine
