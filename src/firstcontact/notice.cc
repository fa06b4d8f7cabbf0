/*
 * Keeps a signed service notice in the state directory and later turns it into a control-plane
 * address. adoptNotice writes only notices that verify. verifiedNotice re-reads notice.json and
 * checks it again on every call, using the key from trustedNoticeKey. ControlURL takes the
 * notice's control_url and passes it through ValidControlURL, which relies on the strict parser
 * ParseURL. EffectiveControlURL prefers that delivered URL over the configured one.
 */
#include "firstcontact/notice.h"

#include <string>

#include "base/strings.h"
#include "bundle/verify.h"
#include "firstcontact/state.h"
#include "platform/fs/fs.h"
#include <arpa/inet.h>

namespace firstcontact {

namespace fs = platform::fs;

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// True when every character of `s` is one of `extra`, unreserved, a sub-delimiter or part of a
// well-formed "%XX" escape.
bool AllURLChars(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits after it. For "%4" at the end, i=0 and size=2, so 2 >= 2
      // refuses it.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!IsUnreserved(c) && !IsSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

struct ParsedURL {
  std::string_view scheme;
  bool has_userinfo = false;
  std::string_view host;  // without the brackets of an IPv6 literal; may be empty
};

// scheme://[userinfo@]host[:port][/path][?query][#fragment] in the strict grammar of RFC 3986,
// printable ASCII only. The host is a registered name (no escapes) or an IPv6 literal in
// brackets; the port, when given, is at most 65535. nullopt for anything else, including URLs
// without an authority ("https:host") or with spaces or control characters anywhere.
std::optional<ParsedURL> ParseURL(std::string_view s) {
  ParsedURL u;
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(s[0])) return std::nullopt;
  u.scheme = s.substr(0, colon);
  for (char c : u.scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  s.remove_prefix(colon + 1);
  if (!s.starts_with("//")) return std::nullopt;
  s.remove_prefix(2);

  const std::size_t authority_end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, authority_end);
  const std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view() : s.substr(authority_end);

  // The last '@' ends the user information. An '@' inside that part is not among the allowed
  // characters, so "a@b@host" is refused.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!AllURLChars(authority.substr(0, at), ":")) return std::nullopt;
    u.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }

  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    // inet_pton needs a NUL-terminated string, and the string_view is not one, hence the copy.
    const std::string literal(u.host);
    in6_addr addr;
    if (::inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    // Outside brackets, the last ':' starts the port. An unbracketed "::1" leaves ":" as the host,
    // and ':' is then refused as a host character.
    const std::size_t last_colon = authority.rfind(':');
    u.host = authority.substr(0, last_colon);
    if (last_colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(last_colon + 1);
    }
    for (char c : u.host) {
      if (!IsUnreserved(c) && !IsSubDelim(c)) return std::nullopt;
    }
  }
  if (has_port) {
    // An empty port after the colon is allowed by the grammar and means the default.
    if (port.size() > 5) return std::nullopt;
    std::int64_t value = 0;
    for (char c : port) {
      if (!IsDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
  }

  // Path and query, then at most one fragment.
  const std::size_t hash = rest.find('#');
  // The fragment's extra characters leave out '#', so a second '#' ("#a#b") fails in the fragment
  // check.
  if (!AllURLChars(rest.substr(0, hash), ":@/?")) return std::nullopt;
  if (hash != std::string_view::npos && !AllURLChars(rest.substr(hash + 1), ":@/?")) {
    return std::nullopt;
  }
  return u;
}

// ASCII-only case folding, used so "HtTpS" matches "https". Other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string noticeFile(std::string_view dir) { return stateFile(dir, "notice.json"); }

void adoptNotice(std::string_view dir, std::string_view raw, const bundle::PublicKey& key) {
  // Verification comes before the directory is created, so a refused notice leaves no trace on
  // disk.
  if (raw.empty()) return;
  if (!bundle::VerifyServiceNotice(raw, key)) return;
  if (!fs::MkdirAllOwned(std::string(dir), 0755)) return;
  // Stored as received, not re-encoded: the signature covers members this client does not know.
  (void)fs::WriteFile(noticeFile(dir), raw, 0600);
}

std::optional<bundle::PublicKey> trustedNoticeKey(std::string_view dir, std::string_view pinned,
                                                  std::string_view governance,
                                                  std::int64_t floor_epoch) {
  // Every fallback below returns the pinned key. A governance key takes effect only when it
  // decodes, a cached bundle exists and ResolveSigningKey accepts that bundle at the floor epoch.
  const std::optional<bundle::PublicKey> pinned_key = bundle::PublicKeyFromBase64(pinned);
  if (!pinned_key) return std::nullopt;
  if (governance.empty()) return pinned_key;
  const std::optional<bundle::PublicKey> governance_key = bundle::PublicKeyFromBase64(governance);
  if (!governance_key) return pinned_key;
  const CachedBundle cached = LoadCache(dir);
  if (!cached.found) return pinned_key;
  base::Result<bundle::SigningKey> resolved =
      bundle::ResolveSigningKey(*pinned_key, governance_key, floor_epoch, cached.bundle);
  if (!resolved) return pinned_key;
  return resolved->key;
}

std::optional<bundle::ServiceNotice> verifiedNotice(std::string_view dir, std::string_view pinned,
                                                    std::string_view governance,
                                                    std::int64_t floor_epoch) {
  // A missing or unreadable notice.json returns before any key is resolved or the cache is read.
  base::Result<std::string> raw = fs::ReadFile(noticeFile(dir));
  if (!raw) return std::nullopt;
  const std::optional<bundle::PublicKey> key =
      trustedNoticeKey(dir, pinned, governance, floor_epoch);
  if (!key) return std::nullopt;
  // The stored bytes are verified again here rather than trusted from adoption, so an edited file
  // yields nullopt. The file is left in place.
  base::Result<bundle::ServiceNotice> notice = bundle::VerifyServiceNotice(*raw, *key);
  if (!notice) return std::nullopt;
  return std::move(*notice);
}

std::string ControlURL(std::string_view dir, std::string_view pinned, std::string_view governance,
                       std::int64_t floor_epoch) {
  const std::optional<bundle::ServiceNotice> notice =
      verifiedNotice(dir, pinned, governance, floor_epoch);
  // No verified notice gives "". Callers such as EffectiveControlURL read "" as "nothing
  // delivered".
  if (!notice) return "";
  return ValidControlURL(notice->ControlURL);
}

std::string ValidControlURL(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return "";
  const std::optional<ParsedURL> u = ParseURL(text);
  if (!u || u->host.empty() || u->has_userinfo) return "";
  if (EqualFoldASCII(u->scheme, "http")) {
    // Plain http only to this machine: a control plane elsewhere must be reached over TLS.
    if (u->host != "127.0.0.1" && u->host != "localhost" && u->host != "::1") return "";
  } else if (!EqualFoldASCII(u->scheme, "https")) {
    return "";
  }
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

EffectiveURL EffectiveControlURL(std::string_view dir, std::string_view configured,
                                 std::string_view pinned, std::string_view governance,
                                 std::int64_t floor_epoch) {
  std::string delivered = ControlURL(dir, pinned, governance, floor_epoch);
  if (!delivered.empty() && delivered != configured) {
    return {.url = std::move(delivered), .delivered = true};
  }
  return {.url = std::string(configured), .delivered = false};
}

}  // namespace firstcontact
