// Builds the notice payload of arbitrary bytes and verifies them with a fixed key. A payload,
// read back as a notice (without its first line), must give the same payload again: the payload
// is a fixed point of its own normalisation. (Bytes that are not UTF-8 are written as the escape
// of U+FFFD, which reads back as that character, so only valid UTF-8 input is held to this.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "bundle/notice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  static const bundle::PublicKey kKey = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7,
                                         0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
                                         0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25,
                                         0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  (void)bundle::VerifyServiceNotice(raw, kKey);
  base::Result<std::string> payload = bundle::CanonicalNoticePayload(raw);
  if (!payload) return 0;
  for (std::string_view rest = raw; !rest.empty();) {
    const base::Utf8Rune r = base::DecodeUtf8(rest);
    if (!r.valid) return 0;
    rest.remove_prefix(r.size);
  }
  const std::string_view body = std::string_view(*payload).substr(payload->find('\n') + 1);
  base::Result<std::string> again = bundle::CanonicalNoticePayload(body);
  if (!again || *again != *payload) std::abort();
  return 0;
}
