#pragma once
// The streams and packet flows a group has handed out, so that a change of the group's member can
// close them and their clients reconnect through the new member. Each tracked stream costs one
// small entry (a weak handle and its executor) that it removes itself when destroyed; the set never
// keeps a stream alive. Thread-safe.
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "engine/core/packet.h"
#include "engine/core/stream.h"

namespace engine::group {

// Shared between the group and every stream it tracks: a stream may outlive its group while the
// engine winds down, and still unregisters itself.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  // Returns a stream that forwards to `stream` and stays registered until destroyed. `executor`
  // is where the stream's I/O runs (the connection's strand); closing happens there.
  std::unique_ptr<Stream> Track(std::unique_ptr<Stream> stream, net::any_io_executor executor);
  // The same for a packet flow.
  std::unique_ptr<PacketConn> Track(std::unique_ptr<PacketConn> conn,
                                    net::any_io_executor executor);
  // Closes every tracked stream on its own executor; returns without waiting for that.
  void CloseAll();
  std::size_t size() const;

 private:
  struct Entry {
    // Closes the stream or flow if it still exists.
    std::function<void()> close;
    net::any_io_executor executor;
  };
  class TrackedStream;
  class TrackedPacketConn;

  std::list<Entry>::iterator Add(std::function<void()> close, net::any_io_executor executor);
  void Remove(std::list<Entry>::iterator entry);

  mutable std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_
};

}  // namespace engine::group
