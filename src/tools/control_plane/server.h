#pragma once
// The HTTPS/1.1 server of the test control plane: listens on 127.0.0.1, reads requests one
// connection at a time per task, and answers each with what the handler returns, including
// delayed answers and answers that never come. It offers no ALPN, so clients speak HTTP/1.1.
// Thread-compatible: Run serves on the calling thread, and the handler runs there too, one
// request at a time, in the order the requests arrive.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "tools/control_plane/script.h"

namespace control_plane {

struct Incoming {
  std::string method;
  std::string target;  // "/v1/bundle"
  std::string body;
};

class Server {
 public:
  using Handler = std::function<Answer(const Incoming&)>;

  // Binds 127.0.0.1:`port` (0: a port the system chooses) with the PEM certificate chain and key.
  // Errors name the step that failed ("certificate: ...", "bind 127.0.0.1:8443: ...").
  static base::Result<std::unique_ptr<Server>> Create(const std::string& cert_pem,
                                                      const std::string& key_pem,
                                                      std::uint16_t port, Handler handler);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the listener and every connection, held ones included.
  ~Server();

  std::uint16_t port() const { return port_; }

  // Serves until SIGTERM or SIGINT arrives, then stops accepting and returns.
  void Run();

  struct Impl;

 private:
  Server(std::unique_ptr<Impl> impl, std::uint16_t port);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace control_plane
