#pragma once
// A plain HTTP/1.1 web origin on 127.0.0.1 for the end-to-end tests of `up`: what a browser
// behind the tunnel would fetch. It serves a small page at "/" and a large file of
// pseudo-random bytes at "/big" (the test compares its SHA-256), one thread per connection,
// one request per connection ("Connection: close").
// Thread-safe: port(), Requests() and Stop() may be called from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace integration {

class HttpOrigin {
 public:
  inline static const std::string kPage = "<!doctype html><title>origin</title><p>hello\n";

  // Listens on a port the system chooses; `big_size` bytes are served at "/big".
  static base::Result<std::unique_ptr<HttpOrigin>> Start(std::size_t big_size);

  HttpOrigin(const HttpOrigin&) = delete;
  HttpOrigin& operator=(const HttpOrigin&) = delete;
  // Stop().
  ~HttpOrigin();

  std::uint16_t port() const { return port_; }
  // The body served at "/big", and its SHA-256 in lower-case hex.
  const std::string& big() const { return big_; }
  const std::string& big_sha256() const { return big_sha256_; }
  // Requests answered so far (any path).
  int Requests() const { return requests_.load(); }
  // Closes the listener and every open connection, and joins every thread. Idempotent.
  void Stop();

 private:
  HttpOrigin(int listen_fd, std::uint16_t port, std::string big);
  void AcceptLoop();
  void Serve(int fd);

  const int listen_fd_;
  const std::uint16_t port_;
  const std::string big_;
  const std::string big_sha256_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;

  std::mutex mu_;
  // Guarded by mu_: the descriptors of open connections (shut down by Stop to wake their
  // threads) and the connection threads to join.
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace integration
