#include "altls/host/host.h"

#include <cwctype>
#include <optional>

#include "base/strings.h"
#include <locale.h>

namespace altls {

namespace {

// A C.UTF-8 locale for towlower_l; null where the C library has none (ASCII only then).
locale_t Utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

// The host part when `s` splits as host, colon, port: the host has no colon unless it is in
// square brackets, which must then be followed directly by the colon. Any port text counts.
std::optional<std::string_view> SplitHost(std::string_view s) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (s.starts_with('[')) {
    std::size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  if (s.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  while (!s.empty()) {
    base::Utf8Rune r = base::DecodeUtf8(s);
    if (!r.valid) {
      out.push_back(s.front());
    } else if (r.rune < 0x80) {
      char c = s.front();
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (loc != locale_t{}) {
      base::AppendUtf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.rune), loc)));
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string hostOnly(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return "";
  if (auto host = SplitHost(s)) s = *host;
  if (s.ends_with('.')) s.remove_suffix(1);
  return lowerUnicode(s);
}

}  // namespace altls
