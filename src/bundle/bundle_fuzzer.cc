// Decodes arbitrary bytes as a bundle. Whatever decodes must have a payload and both record
// forms, and the compact record form (the cache file) must read back to the same payload and
// write out unchanged, or a cached bundle would lose its signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bundle/bundle.h"
#include "bundle/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<bundle::Bundle> b = bundle::DecodeBundle(text);
  if (!b) return 0;
  base::Result<std::string> payload = bundle::CanonicalPayload(*b);
  base::Result<std::string> compact = bundle::EncodeBundle(*b);
  base::Result<std::string> indented = bundle::EncodeBundle(*b, 2);
  if (!payload || !compact || !indented) std::abort();

  base::Result<bundle::Bundle> again = bundle::DecodeBundle(*compact);
  if (!again) std::abort();
  if (*bundle::CanonicalPayload(*again) != *payload) std::abort();
  if (*bundle::EncodeBundle(*again) != *compact) std::abort();
  base::Result<bundle::Bundle> from_indented = bundle::DecodeBundle(*indented);
  if (!from_indented || *bundle::EncodeBundle(*from_indented) != *compact) std::abort();
  return 0;
}
