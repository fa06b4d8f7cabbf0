#include "embed/library.h"

#include <utility>

#include "engine/core/dialer.h"
#include "engine/engine.h"

namespace embed {

LibraryDriver::LibraryDriver(platform::json::Value cfg) : cfg_(std::move(cfg)) {}

LibraryDriver::~LibraryDriver() {
  // A driver dropped while running still releases the engine's threads and listeners.
  if (instance_) (void)instance_->Close();
}

base::Result<> LibraryDriver::Start() {
  // The document is a value tree of our own making, so serialising it cannot fail.
  const std::string json = platform::json::Write(cfg_);

  const engine::Context context = engine::NewContext();
  base::Result<engine::option::Options> options = engine::Parse(context, json);
  if (!options) return options.error().Wrap("parse config");

  base::Result<std::unique_ptr<engine::Instance>> instance =
      engine::Instance::Create(context, *options);
  if (!instance) return instance.error().Wrap("create engine");

  if (base::Result<void> started = (*instance)->Start(); !started) {
    // Start releases what it opened; closing as well makes sure no thread is left behind.
    (void)(*instance)->Close();
    return started.error().Wrap("start engine");
  }
  instance_ = std::move(*instance);
  return {};
}

base::Result<> LibraryDriver::Stop() {
  if (!instance_) return {};
  std::unique_ptr<engine::Instance> instance = std::move(instance_);
  return instance->Close();
}

std::string LibraryDriver::SelectedTag() const {
  if (!instance_) return "";
  if (const auto* group =
          dynamic_cast<const engine::OutboundGroup*>(instance_->FindOutbound("auto"))) {
    return group->Now();
  }
  if (const engine::Outbound* outbound = instance_->DefaultOutbound()) {
    return std::string(outbound->tag());
  }
  return "";
}

std::unique_ptr<clientflow::Driver> NewLibraryDriver(const platform::json::Value& doc) {
  return std::make_unique<LibraryDriver>(doc);
}

}  // namespace embed
