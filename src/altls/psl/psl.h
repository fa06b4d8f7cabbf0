#pragma once
// The public-suffix filter. The local certificate authority may only be constrained to names that
// no public registry hands out, so every zone that is, or lies under, a public suffix of the
// Public Suffix List is refused before it becomes a permitted name.
//
// The list is a snapshot built into the program (read-only data; no file access at run time),
// parsed once on first use. Thread-safe: the parsed rules are immutable once built, and the first
// callers wait for the one parse.
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace altls {

// A zone refused by the filter: the zone as offered (already normalised by the caller) and the
// public suffix it collides with.
struct DroppedZone {
  std::string Zone;
  std::string Suffix;

  // "ZONE (refused: SUFFIX is a public suffix in the VERSION list snapshot)"; VERSION is
  // "undated" when the built-in list carries no version line.
  std::string String() const;

  friend bool operator==(const DroppedZone&, const DroppedZone&) = default;
};

// The rules of one list text.
struct publicSuffixRules {
  std::unordered_set<std::string> rules;       // plain rules
  std::unordered_set<std::string> wildcards;   // the base of each "*.base" rule
  std::unordered_set<std::string> exceptions;  // the name of each "!name" rule

  // Whether `name` (lower case, no outer dots) is a public suffix.
  bool isPublicSuffix(std::string_view name) const;
  // The shortest public suffix of `name` (trimmed, lower-cased, outer dots removed first), and
  // whether there is one.
  std::pair<std::string, bool> match(std::string_view name) const;
};

// Parses a list in its published format: one rule per line, "//" comments, "*." wildcard and "!"
// exception rules; only the first field of a line counts; rules are lower-cased (Unicode rules
// stay UTF-8, no Punycode conversion).
publicSuffixRules parsePublicSuffixList(std::string_view text);

// The built-in list's text.
std::string_view EmbeddedPublicSuffixList();

// The public suffix `zone` collides with, judged by the built-in list, and whether there is one.
std::pair<std::string, bool> PublicSuffixCollision(std::string_view zone);

// The version named by a "// VERSION:" line of the list's leading comment block; empty when the
// block has none.
std::string SnapshotVersion();
// SnapshotVersion(), or "undated" in place of the empty string.
std::string snapshotVersionOrUnknown();
// The same rule applied to any list text (the built-in one is only read once).
std::string snapshotVersionOf(std::string_view text);

// Splits zones into those kept and those refused, both in their given order.
std::pair<std::vector<std::string>, std::vector<DroppedZone>> filterPublicSuffixZones(
    const std::vector<std::string>& zones);

// The notice for refused zones: "public-suffix filter: dropped ZONE (refused: ...); ... — the
// authority is not constrained to it (docs/admin-zone-list.md §3)"; empty when none were dropped.
std::string DroppedZonesNote(const std::vector<DroppedZone>& dropped);

}  // namespace altls
