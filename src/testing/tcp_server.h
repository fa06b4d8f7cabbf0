#pragma once
// A loopback TCP server for tests that script a peer byte by byte: it listens on 127.0.0.1 on a
// port the system chooses and runs a handler for each accepted connection on a thread of its
// own. Stopping closes the listener and every accepted connection, so a handler blocked on a
// read returns, and joins all threads.
// Thread-safe: port() and Stop() may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace testing_support {

class TcpServer {
 public:
  // Gets the connected descriptor; the server closes it once the handler returns.
  using Handler = std::function<void(int fd)>;
  static base::Result<std::unique_ptr<TcpServer>> Start(Handler handler);
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  ~TcpServer();

  std::uint16_t port() const;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port()); }
  int Accepted() const;
  void Stop();

  struct Impl;

 private:
  explicit TcpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads exactly `n` bytes (fewer at the end of the stream) from a blocking descriptor.
std::string ReadExactly(int fd, std::size_t n);
// Writes all of `data`; false on failure.
bool WriteAllTo(int fd, const std::string& data);

}  // namespace testing_support
