#pragma once
// Counts work running on threads of its own (detached connection handlers, say), so that an owner
// can wait for all of it to end before it goes away. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace base {

class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  // True once nothing runs; false when something still does after `limit`.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace base
