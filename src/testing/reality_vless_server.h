#pragma once
// A REALITY + VLESS node for tests, in process, on 127.0.0.1 (a port the system chooses), served
// by one thread of its own. For each connection it reads the first TLS record; when that holds a
// TLS 1.3 ClientHello for one of its server names whose session id opens with its X25519 key and
// one of its short ids, it completes the handshake itself with the throw-away certificate made
// from the shared auth key and serves VLESS (no flow or vision, as the request asks) to
// destinations on loopback only. Anything else is forwarded byte for byte, the bytes already read
// included, to the target on 127.0.0.1, as a real node forwards to the site it hides behind.
// Unlike a real node it does not copy the target's ServerHello, and a hello split over several
// records (our client sends one record) is forwarded. It enforces the default minimum client
// version. The key pair is made at start; the public key comes out in the node entry's `pubkey`
// form. Thread-safe: the accessors and Stop may be called from any thread but the server's own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace testing_support {

struct RealityVlessServerOptions {
  std::vector<std::string> server_names = {"localhost"};  // accepted SNI, matched exactly
  std::vector<std::string> short_ids = {""};              // hex, as the node entry's `short_id`
  std::vector<std::string> user_ids;                      // VLESS users, UUID text; at least one
  std::uint16_t target_port = 0;                          // on 127.0.0.1: where unopened hellos go
};

class RealityVlessServer {
 public:
  // Makes the key pair, binds and starts serving. Errors: a bad user id or short id, a failed
  // key generation or bind.
  static base::Result<std::unique_ptr<RealityVlessServer>> Start(RealityVlessServerOptions options);

  RealityVlessServer(const RealityVlessServer&) = delete;
  RealityVlessServer& operator=(const RealityVlessServer&) = delete;
  // Stop().
  ~RealityVlessServer();

  std::uint16_t port() const { return port_; }
  // The X25519 public key, unpadded base64url (43 characters).
  const std::string& public_key() const { return public_key_; }

  // Connections whose hello opened (served by this server).
  int authenticated() const;
  // Connections handed to the target.
  int forwarded() const;
  // VLESS requests accepted (each then dials its destination).
  int vless_requests() const;
  // Connections whose client switched its uplink to vision's direct copying.
  int direct_uplinks() const;
  // The last error a served connection ended with ("" when none), for test diagnostics.
  std::string LastError() const;

  // Stops the thread and releases the listener and every connection: on return every socket the
  // server opened is closed. Idempotent.
  void Stop();

  struct Impl;

 private:
  RealityVlessServer(std::unique_ptr<Impl> impl, std::uint16_t port, std::string public_key);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
  std::string public_key_;
};

}  // namespace testing_support
