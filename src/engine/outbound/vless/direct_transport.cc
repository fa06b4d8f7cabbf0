#include "engine/outbound/vless/vless_stream.h"
#include "engine/tls/tls13/client.h"

namespace engine::outbound {
namespace {

class Tls13DirectTransport final : public DirectTransport {
 public:
  explicit Tls13DirectTransport(tls13::Tls13Stream& tls) : tls_(tls) {}
  net::awaitable<Result<std::size_t>> WriteRaw(net::const_buffer buf) override {
    return tls_.WriteRaw(buf);
  }
  // A direction that went direct ends with a TCP half-close below the TLS layer: the TLS
  // stream's own ShutdownWrite sends close_notify, which the peer would read as inner-TLS bytes.
  net::awaitable<Result<void>> ShutdownWriteRaw() override { return tls_.ShutdownWriteRaw(); }
  void SwitchReadToRaw() override { tls_.SwitchReadToRaw(); }

 private:
  tls13::Tls13Stream& tls_;
};

}  // namespace

std::unique_ptr<DirectTransport> DirectTransportFor(tls13::Tls13Stream& tls) {
  return std::make_unique<Tls13DirectTransport>(tls);
}

}  // namespace engine::outbound
