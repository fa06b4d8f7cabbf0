#include "engine/group/connection_set.h"

#include <vector>

#include <boost/asio/post.hpp>

namespace engine::group {

class ConnectionSet::TrackedStream final : public Stream {
 public:
  TrackedStream(std::shared_ptr<ConnectionSet> set, std::shared_ptr<Stream> next,
                std::list<Entry>::iterator entry)
      : set_(std::move(set)), next_(std::move(next)), entry_(entry) {}
  ~TrackedStream() override {
    std::lock_guard lock(set_->mu_);
    set_->entries_.erase(entry_);
  }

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

std::unique_ptr<Stream> ConnectionSet::Track(std::unique_ptr<Stream> stream,
                                             net::any_io_executor executor) {
  std::shared_ptr<Stream> shared = std::move(stream);
  std::list<Entry>::iterator entry;
  {
    std::lock_guard lock(mu_);
    entry = entries_.insert(entries_.end(), Entry{shared, std::move(executor)});
  }
  return std::make_unique<TrackedStream>(shared_from_this(), std::move(shared), entry);
}

void ConnectionSet::CloseAll() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries.assign(entries_.begin(), entries_.end());
  }
  for (Entry& e : entries) {
    net::post(e.executor, [stream = std::move(e.stream)] {
      if (std::shared_ptr<Stream> s = stream.lock()) s->Close();
    });
  }
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace engine::group
