#pragma once
// Test support for the group tests: an io_context run by two threads, member outbounds built on
// the real direct outbound, and HTTP responders on loopback.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/core/dialer.h"
#include "engine/core/testing/coro.h"
#include "engine/core/testing/loopback_server.h"
#include "engine/outbound/direct/direct.h"

namespace engine::group::testing {

using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using engine::testing::DeadPort;
using engine::testing::Threads;
using engine::testing::WaitFor;

// A member outbound: whatever the destination (which it records), it dials 127.0.0.1:port with
// the real direct outbound after an extra delay. UDP flows go straight to their destination.
class FakeMember final : public Outbound {
 public:
  FakeMember(std::string tag, std::uint16_t target_port)
      : port(target_port), tag_(std::move(tag)) {}

  net::awaitable<Result<std::unique_ptr<Stream>>> Dial(const Destination& dest) override {
    ++dials;
    {
      std::lock_guard lock(mu_);
      last_dest_ = dest;
    }
    if (const int ms = delay_ms; ms > 0) {
      net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(ms));
      auto [ec] = co_await timer.async_wait(kAwaitResult);
      if (ec) co_return Error(ErrClosed);
    }
    co_return co_await direct_.Dial(
        Destination::Address(net::ip::make_address("127.0.0.1"), port.load()));
  }
  // With `udp` set: a real direct UDP flow, whatever the destination (which it records).
  net::awaitable<Result<std::unique_ptr<PacketConn>>> ListenPacket(
      const Destination& dest) override {
    ++listens;
    {
      std::lock_guard lock(mu_);
      last_dest_ = dest;
    }
    if (udp_fails) co_return Error::Msg("no UDP today");
    co_return co_await direct_.ListenPacket(dest);
  }
  bool SupportsUdp() const override { return udp; }
  std::string_view tag() const override { return tag_; }
  std::string_view type() const override { return type_; }
  // Poses as a member of another type ("trojan", say); before any use.
  void set_type(std::string type) { type_ = std::move(type); }

  Destination last_dest() const {
    std::lock_guard lock(mu_);
    return last_dest_;
  }

  std::atomic<int> dials{0};
  std::atomic<bool> udp_fails{false};  // ListenPacket fails
  std::atomic<std::uint16_t> port;
  std::atomic<int> delay_ms{0};
  std::atomic<int> listens{0};
  std::atomic<bool> udp{false};

 private:
  std::string tag_;
  std::string type_ = "fake";
  outbound::DirectOutbound direct_{"direct"};
  mutable std::mutex mu_;
  Destination last_dest_;  // guarded by mu_
};

// Members by tag, and the lookup a group's Start takes.
struct Members {
  std::map<std::string, std::unique_ptr<FakeMember>, std::less<>> by_tag;

  FakeMember& Add(const std::string& tag, std::uint16_t port, int delay_ms = 0) {
    auto m = std::make_unique<FakeMember>(tag, port);
    m->delay_ms = delay_ms;
    FakeMember& ref = *m;
    by_tag[tag] = std::move(m);
    return ref;
  }
  FakeMember& operator[](std::string_view tag) { return *by_tag.find(tag)->second; }
  OutboundLookup Lookup() {
    return [this](std::string_view tag) -> Outbound* {
      auto it = by_tag.find(tag);
      return it == by_tag.end() ? nullptr : it->second.get();
    };
  }
};

// An HTTP responder on loopback: reads a request head, records it, writes `reply` (nothing when
// empty) and then, with `hold`, waits for the client to close; without, closes at once.
class Responder {
 public:
  explicit Responder(std::string reply = "HTTP/1.1 204 No Content\r\n\r\n", bool hold = true)
      : reply_(std::move(reply)), hold_(hold), server_([this](tcp::socket& s) { Serve(s); }) {}

  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve(tcp::socket& s) {
    std::string head;
    boost::system::error_code ec;
    net::read_until(s, net::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    if (!reply_.empty()) net::write(s, net::buffer(reply_), ec);
    if (!hold_) return;
    char byte;
    s.read_some(net::buffer(&byte, 1), ec);  // until the client closes or the server stops
  }

  std::string reply_;
  bool hold_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
  engine::testing::LoopbackServer server_;
};

}  // namespace engine::group::testing
