#pragma once
// A pin source for tests of the alt-TLS side: fixed pins per name and one address for every
// name, as a resolver would give them. A name it does not hold does not resolve.
// Thread-compatible: fill it before use; reads are then safe from any thread.
#include <map>
#include <string>
#include <string_view>

#include "altls/pins/pin.h"

namespace testing_support {

class FixedPins : public altls::PinSource, public altls::AddrSource {
 public:
  std::map<std::string, altls::PinSet> pins;
  std::string addr;

  base::Result<altls::PinSet> PinsFor(const altls::Context&, std::string_view name) override {
    auto it = pins.find(std::string(name));
    if (it == pins.end()) {
      return base::Error(altls::ErrNameNotResolved).Wrapf("%w: " + std::string(name));
    }
    return it->second;
  }
  base::Result<std::string> AddrFor(const altls::Context&, std::string_view) override {
    return addr;
  }
};

}  // namespace testing_support
