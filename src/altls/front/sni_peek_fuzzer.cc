// Feeds arbitrary first bytes of a connection to the front's ClientHello peek.
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

#include "altls/front/front.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs above 64 KiB are skipped, and both socket buffers are raised to 256 KiB, so that the
  // whole input fits before the single non-blocking send.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  altls::Conn ours(fds[0]);
  altls::Conn theirs(fds[1]);
  int buf = 256 * 1024;
  ::setsockopt(theirs.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  ::setsockopt(ours.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  // Empty input sends nothing. The write side is then shut so that the peek reads end of stream
  // after the data, and the 20 ms timeout bounds its wait.
  if (size > 0 && ::send(theirs.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return 0;
  ::shutdown(theirs.get(), SHUT_WR);
  const altls::Context ctx = altls::Context{}.WithTimeout(std::chrono::milliseconds(20));
  (void)altls::TLSFront::peekSNI(ours, ctx);
  return 0;
}
