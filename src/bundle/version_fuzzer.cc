// Parses arbitrary text as a version; a parsed version compares equal to itself and the advice
// for a notice naming the same text is empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bundle/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<bundle::Version> v = bundle::parseVersion(text);
  if (!v) return 0;
  if (bundle::compareVersions(*v, *v) != 0) std::abort();
  const bundle::ServiceNotice n{.RecommendedVersion = text, .CriticalVersion = text};
  if (!bundle::VersionAdviceFor(text, n).level.empty()) std::abort();
  return 0;
}
