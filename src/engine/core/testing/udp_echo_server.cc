/*
 * Echoes UDP datagrams back to their sender on a worker thread that blocks in recvfrom on a socket
 * bound to port 0. The constructor reads back the chosen port before it starts the thread. A 50 ms
 * receive timeout lets the loop recheck stopped_, and Stop sets that flag and joins the thread
 * once.
 */
#include "engine/core/testing/udp_echo_server.h"

#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

namespace engine::testing {

namespace net = boost::asio;
using udp = net::ip::udp;

UdpEchoServer::UdpEchoServer(const std::string& address)
    : socket_(io_, udp::endpoint(net::ip::make_address(address), 0)) {
  port_ = socket_.local_endpoint().port();
  // Wakes every 50 ms to notice Stop.
  timeval tv{0, 50 * 1000};
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  thread_ = std::thread([this] {
    std::vector<char> buf(65535);
    while (!stopped_) {
      // Plain recvfrom: Asio's blocking receive would wait past SO_RCVTIMEO.
      udp::endpoint from;
      socklen_t from_len = static_cast<socklen_t>(from.capacity());
      const ssize_t n =
          ::recvfrom(socket_.native_handle(), buf.data(), buf.size(), 0, from.data(), &from_len);
      // Timeouts and receive errors both land here, and the loop goes back to check stopped_.
      if (n < 0) continue;
      from.resize(from_len);
      boost::system::error_code ec;
      socket_.send_to(net::buffer(buf.data(), static_cast<std::size_t>(n)), from, 0, ec);
      // Only sends that report no error are counted.
      if (!ec) ++echoed_;
    }
  });
}

UdpEchoServer::~UdpEchoServer() { Stop(); }

void UdpEchoServer::Stop() {
  // exchange makes a second call, such as the destructor's after an explicit Stop, return without
  // joining again.
  if (stopped_.exchange(true)) return;
  thread_.join();
}

}  // namespace engine::testing
