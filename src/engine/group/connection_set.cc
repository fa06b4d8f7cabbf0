/*
 * Wraps each stream or packet flow handed out by a group in a forwarding decorator, and registers
 * a close function and executor for it in a mutex-guarded list. The decorator removes its own
 * entry by iterator when destroyed. Track turns the unique_ptr into a shared_ptr so that the
 * entry's close function can hold only a weak handle. CloseAll copies the entries under the lock,
 * then posts each close to its own executor. Each decorator keeps the set alive through
 * shared_from_this, so the set must already be owned by a shared_ptr when Track is called.
 */
#include "engine/group/connection_set.h"

#include <vector>

#include <boost/asio/post.hpp>

namespace engine::group {

class ConnectionSet::TrackedStream final : public Stream {
 public:
  TrackedStream(std::shared_ptr<ConnectionSet> set, std::shared_ptr<Stream> next,
                std::list<Entry>::iterator entry)
      : set_(std::move(set)), next_(std::move(next)), entry_(entry) {}
  // set_ keeps the set alive until this point. std::list iterators stay valid while other entries
  // are added or erased, so the stored iterator still names this wrapper's entry.
  ~TrackedStream() override { set_->Remove(entry_); }

  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf) override {
    return next_->ReadSome(buf);
  }
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf) override {
    return next_->Write(buf);
  }
  net::awaitable<Result<void>> WaitReadable() override { return next_->WaitReadable(); }
  net::awaitable<Result<void>> ShutdownWrite() override { return next_->ShutdownWrite(); }
  void Close() override { next_->Close(); }

 private:
  std::shared_ptr<ConnectionSet> set_;
  // Shared only with the weak handle in the set, which may briefly hold it while closing.
  std::shared_ptr<Stream> next_;
  std::list<Entry>::iterator entry_;
};

class ConnectionSet::TrackedPacketConn final : public PacketConn {
 public:
  TrackedPacketConn(std::shared_ptr<ConnectionSet> set, std::shared_ptr<PacketConn> next,
                    std::list<Entry>::iterator entry)
      : set_(std::move(set)), next_(std::move(next)), entry_(entry) {}
  ~TrackedPacketConn() override { set_->Remove(entry_); }

  net::awaitable<Result<ReceivedPacket>> ReadPacket(net::mutable_buffer buf) override {
    return next_->ReadPacket(buf);
  }
  net::awaitable<Result<void>> WritePacket(net::const_buffer buf, const Destination& to) override {
    return next_->WritePacket(buf, to);
  }
  void Close() override { next_->Close(); }

 private:
  std::shared_ptr<ConnectionSet> set_;
  std::shared_ptr<PacketConn> next_;  // as TrackedStream's
  std::list<Entry>::iterator entry_;
};

std::list<ConnectionSet::Entry>::iterator ConnectionSet::Add(std::function<void()> close,
                                                             net::any_io_executor executor) {
  std::lock_guard lock(mu_);
  // The returned iterator is the entry's handle: the wrapper later erases exactly this element
  // without searching the list.
  return entries_.insert(entries_.end(), Entry{std::move(close), std::move(executor)});
}

void ConnectionSet::Remove(std::list<Entry>::iterator entry) {
  std::lock_guard lock(mu_);
  entries_.erase(entry);
}

namespace {

// The entry's close function holds only a weak handle, so the set keeps nothing alive.
template <typename T>
std::function<void()> CloseIfAlive(const std::shared_ptr<T>& shared) {
  // If the wrapper and its stream were destroyed before a posted close runs, lock fails and the
  // close does nothing.
  return [weak = std::weak_ptr<T>(shared)] {
    if (std::shared_ptr<T> s = weak.lock()) s->Close();
  };
}

}  // namespace

std::unique_ptr<Stream> ConnectionSet::Track(std::unique_ptr<Stream> stream,
                                             net::any_io_executor executor) {
  // A shared_ptr is needed here so that CloseIfAlive can take a weak handle. The wrapper then
  // holds the only lasting strong reference.
  std::shared_ptr<Stream> shared = std::move(stream);
  auto entry = Add(CloseIfAlive(shared), std::move(executor));
  return std::make_unique<TrackedStream>(shared_from_this(), std::move(shared), entry);
}

std::unique_ptr<PacketConn> ConnectionSet::Track(std::unique_ptr<PacketConn> conn,
                                                 net::any_io_executor executor) {
  std::shared_ptr<PacketConn> shared = std::move(conn);
  auto entry = Add(CloseIfAlive(shared), std::move(executor));
  return std::make_unique<TrackedPacketConn>(shared_from_this(), std::move(shared), entry);
}

void ConnectionSet::CloseAll() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    // Copying lets the closes be posted without holding mu_, while destructors keep erasing
    // entries from the live list.
    entries.assign(entries_.begin(), entries_.end());
  }
  // Each close runs on the connection's own executor, and CloseAll returns before any of them has
  // run.
  for (Entry& e : entries) net::post(e.executor, std::move(e.close));
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace engine::group
