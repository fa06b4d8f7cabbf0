#pragma once
// The mixed inbound: one TCP listener speaking SOCKS5, SOCKS4/4a and HTTP proxy, the dialect told
// by each connection's first byte. Every accepted connection runs on its own strand, is labelled
// with the inbound's tag, and is handed to the ConnectFunc for its outbound stream.
//
// Resources: at most `max_sessions` connections are served at once (by default what the
// descriptor limit leaves, see DefaultMaxSessions); further ones wait in the kernel's listen
// queue until a session ends. When accepting fails for want of descriptors or memory, the
// listener backs off (5 ms, doubling up to 1 s, or until a session ends) instead of retrying at
// once, so a flood of connections cannot pin a core, and serving resumes when it ends.
// Thread-safe. REQUIRES: the executor's io_context runs on other threads while Close runs.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/inbound/mixed/session.h"

namespace engine::inbound {

class MixedInbound {
 public:
  // Binds and listens on options.listen before returning, so connections are queued by the
  // kernel at once; accepting starts with Start(). Errors read
  // "listen tcp 127.0.0.1:1080: bind: address already in use".
  static Result<std::unique_ptr<MixedInbound>> Listen(net::any_io_executor executor,
                                                      MixedOptions options, ConnectFunc connect);
  ~MixedInbound();

  // The bound address (with the chosen port when listen_port was 0).
  net::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Starts accepting on the executor.
  void Start();
  // Stops accepting, closes the listener and every open connection. Returns once the listener
  // is closed; sessions end on their own strands shortly after (see active_sessions()).
  // Idempotent.
  void Close();
  // Sessions that have not finished yet.
  std::size_t active_sessions() const;

  struct Shared;  // defined in mixed.cc

 private:
  explicit MixedInbound(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Shared with the accept loop and the sessions, which may outlive a Close() call by a little.
  std::shared_ptr<Shared> shared_;
  net::ip::tcp::endpoint local_;
};

}  // namespace engine::inbound
