/*
 * Finds whether a zone is, or lies under, a public suffix, using a list text compiled into the
 * program. The text is split into lines, trimmed of Unicode white space and sorted into plain,
 * wildcard and exception sets. These sets are built only once, behind BuiltinRules. match
 * normalises a name and tries its suffixes from the last label outward, so the first hit is the
 * shortest. filterPublicSuffixZones and DroppedZonesNote apply that to zone lists and word the
 * refusals, quoting a version read from the list's leading comment block.
 */
#include "altls/psl/psl.h"

#include "altls/host/host.h"
#include "base/strings.h"

// Generated at configure time from the system's copy of the list (public_suffix_list.cc).
extern "C" const unsigned char veln_public_suffix_list[];
// The text comes with an explicit size, so it is read as a sized view and needs no terminating
// NUL.
extern "C" const unsigned long veln_public_suffix_list_size;

namespace altls {

namespace {

// The Unicode White_Space code points: the ASCII controls and space, next line, no-break space,
// the spaces U+2000–U+200A in the default branch, and the rest listed.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims Unicode white space from both ends.
std::string_view TrimUnicodeSpace(std::string_view s) {
  // An invalid sequence at the front stops the trimming, so malformed bytes are kept rather than
  // removed.
  while (!s.empty()) {
    base::Utf8Rune r = base::DecodeUtf8(s);
    if (!r.valid || !IsSpaceRune(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Find the start of the last sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    base::Utf8Rune r = base::DecodeUtf8(s.substr(start));
    // A decoded size shorter than the tail means the tail is truncated or malformed, so trimming
    // stops there.
    if (!r.valid || r.size != s.size() - start || !IsSpaceRune(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

// Removes every outer dot, so "..a.b." becomes "a.b".
std::string_view TrimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The first field of a line: everything up to the first white space.
std::string_view FirstField(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    // Bytes that do not decode count as part of the field; only a valid white-space rune ends it.
    base::Utf8Rune r = base::DecodeUtf8(line.substr(i));
    if (r.valid && IsSpaceRune(r.rune)) break;
    i += r.size;
  }
  return line.substr(0, i);
}

const publicSuffixRules& BuiltinRules() {
  // A function-local static is initialised once, and concurrent first callers wait for that single
  // parse.
  static const publicSuffixRules rules = parsePublicSuffixList(EmbeddedPublicSuffixList());
  return rules;
}

}  // namespace

publicSuffixRules parsePublicSuffixList(std::string_view text) {
  publicSuffixRules out;
  // Lines are split on '\n' only; the '\r' of a CRLF line is removed by the trim because it counts
  // as white space.
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string_view line = TrimUnicodeSpace(raw);
    if (line.empty() || line.starts_with("//")) continue;
    std::string field = lowerUnicode(FirstField(line));
    if (field.starts_with("!")) {
      out.exceptions.insert(field.substr(1));
    } else if (field.starts_with("*.")) {
      out.wildcards.insert(field.substr(2));
    } else {
      out.rules.insert(std::move(field));
    }
  }
  return out;
}

// Exceptions are checked first, then plain rules, then whether the name minus its first label is a
// wildcard base. "foo.ck" gives "ck", which is a wildcard base, so it is a suffix. A single label
// checks the empty base.
bool publicSuffixRules::isPublicSuffix(std::string_view name) const {
  std::string key(name);
  if (exceptions.contains(key)) return false;
  if (rules.contains(key)) return true;
  std::size_t dot = name.find('.');
  std::string rest =
      dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
  return wildcards.contains(rest);
}

std::pair<std::string, bool> publicSuffixRules::match(std::string_view name) const {
  std::string lowered = lowerUnicode(TrimUnicodeSpace(name));
  std::string_view n = TrimDots(lowered);
  if (n.empty()) return {"", false};
  // Candidates from the last label alone up to the whole name.
  std::size_t pos = n.size();
  while (true) {
    std::size_t dot = pos == 0 ? std::string_view::npos : n.rfind('.', pos - 1);
    std::size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    std::string_view candidate = n.substr(start);
    if (isPublicSuffix(candidate)) return {std::string(candidate), true};
    // start reaches 0 once the whole name has been tried.
    if (start == 0) break;
    pos = dot;
  }
  return {"", false};
}

std::string_view EmbeddedPublicSuffixList() {
  return {reinterpret_cast<const char*>(veln_public_suffix_list), veln_public_suffix_list_size};
}

std::pair<std::string, bool> PublicSuffixCollision(std::string_view zone) {
  return BuiltinRules().match(zone);
}

std::string snapshotVersionOf(std::string_view text) {
  constexpr std::string_view kPrefix = "// VERSION:";
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string_view line = TrimUnicodeSpace(raw);
    // The prefix is tested before comment lines are skipped, and it must match exactly, so "//
    // VERSION:" is not taken. The first rule line ends the search.
    if (line.starts_with(kPrefix))
      return std::string(TrimUnicodeSpace(line.substr(kPrefix.size())));
    if (line.empty() || line.starts_with("//")) continue;
    break;
  }
  return "";
}

std::string SnapshotVersion() {
  // Read once and cached; callers get a copy.
  static const std::string version = snapshotVersionOf(EmbeddedPublicSuffixList());
  return version;
}

std::string snapshotVersionOrUnknown() {
  std::string v = SnapshotVersion();
  return v.empty() ? "undated" : v;
}

std::string DroppedZone::String() const {
  return Zone + " (refused: " + Suffix + " is a public suffix in the " +
         snapshotVersionOrUnknown() + " list snapshot)";
}

std::pair<std::vector<std::string>, std::vector<DroppedZone>> filterPublicSuffixZones(
    const std::vector<std::string>& zones) {
  std::vector<std::string> kept;
  std::vector<DroppedZone> dropped;
  for (const std::string& zone : zones) {
    // Each zone is judged against the built-in rules, so the first call pays for the parse.
    auto [suffix, found] = PublicSuffixCollision(zone);
    if (found) {
      dropped.push_back({zone, std::move(suffix)});
    } else {
      kept.push_back(zone);
    }
  }
  return {std::move(kept), std::move(dropped)};
}

std::string DroppedZonesNote(const std::vector<DroppedZone>& dropped) {
  // Returns no notice text at all when nothing was dropped.
  if (dropped.empty()) return "";
  std::string out = "public-suffix filter: dropped ";
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    // Entries are joined with "; " in their given order.
    if (i > 0) out += "; ";
    out += dropped[i].String();
  }
  out +=
      " \u2014 the authority is not constrained to it (docs/admin-zone-list.md \u00a7"
      "3)";
  return out;
}

}  // namespace altls
