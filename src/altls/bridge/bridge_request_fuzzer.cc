// Feeds arbitrary bytes as a browser's requests to the bridge. Without a pin source every
// well-formed request is answered with a diagnosis page, so nothing leaves the process.
#include <cstddef>
#include <cstdint>
#include <thread>

#include <sys/socket.h>

#include "altls/bridge/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  altls::Conn browser(fds[1]);
  altls::SocketStream served{altls::Conn(fds[0])};
  // Answers are drained so that the bridge never waits on a full socket.
  std::thread drain([fd = browser.get(), data, size] {
    if (size > 0) ::send(fd, data, size, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
  });
  static const std::shared_ptr<altls::BridgeHandler> handler = altls::Bridge{}.Handler();
  handler->ServeConn(served, altls::Context{}.WithTimeout(std::chrono::milliseconds(20)));
  served.CloseWrite();
  ::shutdown(served.fd(), SHUT_RDWR);
  drain.join();
  return 0;
}
