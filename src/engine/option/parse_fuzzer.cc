// Reads arbitrary bytes as an engine configuration document. Parse must return a value or an
// error without crashing; an accepted document keeps the invariants callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "engine/option/parse.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
void CheckTags(const std::vector<T>& items) {
  std::set<std::string_view> tags;
  for (const T& item : items) {
    Check(!item.tag.empty() && !item.type.empty());
    Check(tags.insert(item.tag).second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<engine::option::Options> parsed = engine::option::Parse(text);
  if (!parsed) {
    Check(!parsed.error().message().empty());
    return 0;
  }
  CheckTags(parsed->inbounds);
  CheckTags(parsed->outbounds);
  CheckTags(parsed->dns.servers);
  for (const auto& rule : parsed->route.rules) {
    Check(rule.sniff_timeout.count() >= 0);
  }
  return 0;
}
