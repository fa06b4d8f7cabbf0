// Feeds arbitrary bytes to the reply parser the way the dialer does: growing prefixes, each as
// long as the parser last asked for. It must never read out of bounds, and `need` must always
// ask for more than it was given, so the dialer's read loop ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/socks5/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t have = 0;
  for (;;) {
    auto progress = platform::socks5::ParseReply(all.substr(0, have));
    if (!progress || progress->reply) break;
    if (progress->need <= have) std::abort();
    if (progress->need > size) break;
    have = progress->need;
  }
  // Any prefix at all must parse without fault.
  (void)platform::socks5::ParseReply(all);
  return 0;
}
