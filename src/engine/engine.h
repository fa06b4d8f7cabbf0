#pragma once
// The engine facade: one instance owns an io_context run by a small thread pool, its inbounds and
// its outbound. This first form takes plain settings; the JSON document and the router come
// later and will build the same pieces.
// Thread-safe: Close may be called from any thread that is not one of the engine's own.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/core/dialer.h"
#include "engine/inbound/mixed/mixed.h"

namespace engine {

struct Settings {
  std::string inbound_tag = "socks-in";
  net::ip::address listen = net::ip::make_address_v4("127.0.0.1");
  std::uint16_t listen_port = 1080;  // 0: the system chooses
  // Every connection goes out through this outbound; a "direct" outbound when null.
  std::unique_ptr<Outbound> outbound;
  int threads = 2;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);
};

class Instance {
 public:
  // Builds the outbound and binds every inbound before returning: the mixed inbound accepts as
  // soon as this returns. A bind failure reads
  // "start inbound/mixed[socks-in]: listen tcp 127.0.0.1:1080: bind: address already in use",
  // and nothing is left running.
  static Result<std::unique_ptr<Instance>> Start(Settings settings);

  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  // The mixed inbound's bound address.
  net::ip::tcp::endpoint mixed_endpoint() const { return inbound_->local_endpoint(); }

  // Stops accepting, closes the listener and every open connection, waits (a bounded time) for
  // connections to wind down, then stops the threads. The listener is closed when it returns. A
  // second call does nothing.
  void Close();

 private:
  Instance() = default;

  net::io_context io_;
  std::unique_ptr<Outbound> outbound_;
  std::unique_ptr<inbound::MixedInbound> inbound_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

}  // namespace engine
