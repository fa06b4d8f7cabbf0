#pragma once
// An in-process HTTPS/1.1 server for tests: listens on 127.0.0.1 on a port the system chooses,
// serves a handler on its own thread, records every request, and stops cleanly.
// It offers no ALPN, so clients speak HTTP/1.1 to it.
// Thread-safe: port(), Url(), Requests() and Stop() may be called from any thread while the
// server runs. The handler runs on the server's thread, one request at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "testing/test_ca.h"

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct Incoming {
  std::string method;
  std::string target;  // "/v1/bundle?x=1"
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  // The first value of header `name` (any case), or "" when absent.
  std::string Header(std::string_view name) const;
};

// What the handler answers.
struct Reply {
  int status = 200;
  // Sent as given. Content-Length is computed unless the handler sets Content-Length or
  // Transfer-Encoding itself ("Transfer-Encoding: chunked" sends the body in chunks).
  HeaderList headers{};
  std::string body{};
  // Waits this long before answering (without blocking other connections).
  std::chrono::milliseconds delay{0};
  // Never answers: the connection stays open, unanswered, until the client closes it or the
  // server stops.
  bool never_answer = false;
};

class HttpsServer {
 public:
  using Handler = std::function<Reply(const Incoming&)>;

  // Starts serving with `cert` (a leaf with its key, e.g. from TestCa::Issue).
  static base::Result<std::unique_ptr<HttpsServer>> Start(const CertKeyPem& cert, Handler handler);

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  // Stops and joins the server thread.
  ~HttpsServer();

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "/") const;
  // Every request read so far, in arrival order (recorded before the handler runs).
  std::vector<Incoming> Requests() const;

  // Closes the listener and every connection, then joins the server thread. Idempotent.
  // REQUIRES: not called from the handler.
  void Stop();

  struct Impl;

 private:
  explicit HttpsServer(std::unique_ptr<Impl> impl, std::uint16_t port);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace testing_support
