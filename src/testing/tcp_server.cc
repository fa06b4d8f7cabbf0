#include "testing/tcp_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

struct TcpServer::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  Handler handler;
  std::thread acceptor;
  std::mutex mu;  // guards conns, workers and stopped
  std::vector<int> conns;
  std::vector<std::thread> workers;
  bool stopped = false;
  std::atomic<int> accepted{0};

  void Accept() {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // the listener was shut down
      }
      std::lock_guard lock(mu);
      if (stopped) {
        ::close(fd);
        return;
      }
      ++accepted;
      conns.push_back(fd);
      workers.emplace_back([this, fd] {
        handler(fd);
        std::lock_guard done(mu);
        std::erase(conns, fd);
        ::close(fd);
      });
    }
  }
};

base::Result<std::unique_ptr<TcpServer>> TcpServer::Start(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) return base::Error::Msg("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener, 64) != 0 ||
      ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(impl->listener);
    return base::Error::Msg("cannot listen on 127.0.0.1");
  }
  impl->port = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<TcpServer>(new TcpServer(std::move(impl)));
}

TcpServer::TcpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpServer::~TcpServer() { Stop(); }

std::uint16_t TcpServer::port() const { return impl_->port; }
int TcpServer::Accepted() const { return impl_->accepted.load(); }

void TcpServer::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    ::shutdown(impl_->listener, SHUT_RDWR);
    for (int fd : impl_->conns) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (std::thread& t : workers) t.join();
  ::close(impl_->listener);
}

std::string ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd, out.data() + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  out.resize(done);
  return out;
}

bool WriteAllTo(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t r = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace testing_support
