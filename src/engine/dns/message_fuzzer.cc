// Feeds arbitrary bytes to what reads a client's DNS traffic: the TCP framing, the query reader,
// the record walk, the TTL rewrite and the hint removal that run on replies, and the cache file's
// reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/dns/cache_file.h"
#include "engine/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace engine::dns;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string buffer = bytes;
  std::vector<std::string> frames;
  TakeFrames(buffer, frames);
  if (auto q = ParseQuery(bytes)) {
    (void)BuildReply(*q, kRcodeFormatError);
  }
  std::string reply = bytes;
  (void)MinTtl(reply);
  (void)AgeTtl(reply, 7);
  (void)AnswerAddresses(reply);
  // Removing hints only ever shortens a message, and a second pass finds nothing more.
  std::string hinted = bytes;
  if (base::Result<bool> removed = RemoveIpv6Hints(hinted); removed && *removed) {
    if (hinted.size() >= bytes.size()) __builtin_trap();
    base::Result<bool> again = RemoveIpv6Hints(hinted);
    if (again && *again) __builtin_trap();
  }
  (void)ParseCacheData(bytes);
  return 0;
}
