#pragma once
// One connection of the mixed inbound: tell the dialect by the first byte (0x05 SOCKS5, 0x04
// SOCKS4/4a, anything else HTTP), read the request, ask the ConnectFunc for the outbound
// stream, answer the client, then relay; or, for SOCKS5 UDP ASSOCIATE, serve a UDP association
// until the connection ends. Malformed requests get the dialect's error reply and
// the connection ends. Used by MixedInbound on accepted sockets, and directly by tests and
// fuzzers on in-memory streams.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "engine/core/dialer.h"
#include "engine/core/executors.h"
#include "engine/core/metadata.h"
#include "engine/core/stream.h"

namespace engine::inbound {

struct MixedOptions {
  std::string tag = "socks-in";
  net::ip::tcp::endpoint listen{net::ip::make_address_v4("127.0.0.1"), 0};
  // Limit for the first request (SOCKS handshake, HTTP request head) to arrive.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
  // A relayed connection, or a kept-alive HTTP client between requests, ends after this long
  // without traffic.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
  // Opens the UDP flows of SOCKS5 UDP ASSOCIATE; null refuses the command ("command not
  // supported").
  ConnectPacketFunc connect_packet;
  // An association's flows to distinct destinations at once; a datagram to one more is dropped.
  std::size_t max_udp_flows = 64;
  // Sessions served at once; 0 means DefaultMaxSessions() (core/limits.h) at Listen. Beyond it
  // new connections wait in the listen queue until a session ends.
  std::size_t max_sessions = 0;
  // The executor each accepted connection runs on; null: the inbound's own.
  ExecutorPicker session_executor;
};

// The streams a session has open, so that the inbound can close them from outside when it stops.
// REQUIRES: read and written only on the session's strand.
struct SessionState {
  Stream* client = nullptr;
  Stream* remote = nullptr;
  bool closed = false;
  // The local end of the client's connection, where a UDP association binds its socket (the
  // listen address when unset).
  net::ip::tcp::endpoint local;

  void CloseAll() {
    closed = true;
    if (client != nullptr) client->Close();
    if (remote != nullptr) remote->Close();
  }
};

// Serves `client` to the end. `meta` carries the inbound tag and the source; the destination is
// filled from the request. Never throws on peer input; always closes `client` before returning.
net::awaitable<void> ServeSession(std::unique_ptr<Stream> client, Metadata meta,
                                  const ConnectFunc& connect, const MixedOptions& options,
                                  SessionState& state);

}  // namespace engine::inbound
