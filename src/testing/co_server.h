#pragma once
// Test support: a TCP server on 127.0.0.1 (a port the system chooses) that runs one coroutine per
// accepted connection on a thread of its own, for the protocol test servers written on the
// engine's streams. Stop (or the destructor) ends the thread and closes the listener and every
// connection. Thread-safe: the accessors and Stop may be called from any thread but the server's.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "engine/core/stream.h"

namespace testing_support {

class CoServer {
 public:
  // Serves one accepted connection; runs on the server's thread.
  using Serve = std::function<engine::net::awaitable<void>(std::unique_ptr<engine::Stream>)>;
  static base::Result<std::unique_ptr<CoServer>> Start(Serve serve);
  ~CoServer();
  CoServer(const CoServer&) = delete;
  CoServer& operator=(const CoServer&) = delete;

  std::uint16_t port() const { return port_; }
  void Stop();
  // Connections accepted so far.
  int accepted() const;
  // Remembers the error a connection ended with, for test diagnostics.
  void NoteError(const base::Error& e);
  // The last error noted ("" when none).
  std::string LastError() const;

  struct Impl;

 private:
  CoServer(std::unique_ptr<Impl> impl, std::uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

// Connects to 127.0.0.1:`port` on the caller's executor.
engine::net::awaitable<base::Result<std::unique_ptr<engine::Stream>>> ConnectLoopback(
    std::uint16_t port);

}  // namespace testing_support
