#include "engine/engine.h"

#include "engine/outbound/direct/direct.h"

namespace engine {
namespace {

// How long Close waits for open connections to end after closing them.
constexpr std::chrono::seconds kDrainLimit{3};

}  // namespace

Result<std::unique_ptr<Instance>> Instance::Start(Settings settings) {
  std::unique_ptr<Instance> instance(new Instance());
  instance->outbound_ = settings.outbound ? std::move(settings.outbound)
                                          : std::make_unique<outbound::DirectOutbound>("direct");
  inbound::MixedOptions options;
  options.tag = settings.inbound_tag;
  options.listen = net::ip::tcp::endpoint(settings.listen, settings.listen_port);
  options.idle_timeout = settings.idle_timeout;
  options.handshake_timeout = settings.handshake_timeout;
  Outbound* out = instance->outbound_.get();
  ConnectFunc connect = [out](const Metadata& meta) { return out->Dial(meta.destination); };
  Result<std::unique_ptr<inbound::MixedInbound>> inbound = inbound::MixedInbound::Listen(
      instance->io_.get_executor(), std::move(options), std::move(connect));
  if (!inbound) {
    return inbound.error().Wrap("start inbound/mixed[" + settings.inbound_tag + "]");
  }
  instance->inbound_ = std::move(*inbound);
  instance->work_.emplace(instance->io_.get_executor());
  const int threads = std::max(1, settings.threads);
  for (int i = 0; i < threads; ++i) {
    instance->threads_.emplace_back([io = &instance->io_] { io->run(); });
  }
  instance->inbound_->Start();
  return instance;
}

Instance::~Instance() { Close(); }

void Instance::Close() {
  if (closed_) return;
  closed_ = true;
  if (inbound_) {
    inbound_->Close();
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (inbound_->active_sessions() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  work_.reset();
  io_.stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  inbound_.reset();
}

}  // namespace engine
