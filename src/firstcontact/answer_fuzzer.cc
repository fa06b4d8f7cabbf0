// The control plane's answer to the bundle request, as a hostile or broken control plane may send
// it: the first byte picks the status (200, 403 — the refusal scanner —, 404, 426, 429 or another),
// the rest is the body. The same bytes also go through the check of a delivered control URL.
// Every outcome is a value or an error with a message; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "firstcontact/fetch.h"
#include "firstcontact/notice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  static constexpr int kStatuses[] = {200, 403, 403, 403, 404, 426, 429, 500};
  const int status = kStatuses[data[0] % 8];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  base::Result<bundle::Bundle> b = firstcontact::ReadBundleAnswer(status, body);
  if (!b && b.error().message().empty()) std::abort();
  if (b && status != 200) std::abort();
  (void)firstcontact::ValidControlURL(body);
  return 0;
}
