/*
 * Parses "major.minor[.patch]" text into Version and orders versions field by field. It picks
 * update advice from a service notice by comparing the running version first against the critical
 * one, then against the recommended one.
 */
#include "bundle/version.h"

#include <array>

#include "base/strings.h"

namespace bundle {

std::optional<Version> parseVersion(std::string_view text) {
  text = base::TrimSpace(text);
  // Only one lower-case "v" is stripped, with a second trim after it, so "v 1.2.3" parses and
  // "V1.2" does not.
  if (text.starts_with('v')) text = base::TrimSpace(text.substr(1));
  if (text.empty()) return std::nullopt;
  const std::vector<std::string_view> parts = base::Split(text, '.');
  // The array starts at zero, so "1.2" leaves patch 0.
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  std::array<std::int64_t, 3> n = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::optional<std::int64_t> v = base::ParseInt64(parts[i]);
    // ParseInt64 accepts a sign (the tests pass "+1" and "-0"); this check refuses only values
    // below zero, so "-0" reads as 0.
    if (!v || *v < 0) return std::nullopt;
    n[i] = *v;
  }
  return Version{.major = n[0], .minor = n[1], .patch = n[2]};
}

int compareVersions(const Version& a, const Version& b) {
  const std::array<std::int64_t, 3> x = {a.major, a.minor, a.patch};
  const std::array<std::int64_t, 3> y = {b.major, b.minor, b.patch};
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The first differing field decides, so 0.13.9 < 0.14.0 even though 9 > 0.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

Advice VersionAdviceFor(std::string_view running, const ServiceNotice& notice) {
  const std::optional<Version> current = parseVersion(running);
  if (!current) return {};
  // Critical is tried first, so a higher critical version wins even when the recommended one is
  // higher still. Example: running 0.13.0, critical 0.13.1 and recommended 0.14.0 give "critical",
  // "0.13.1".
  const std::pair<const char*, const std::string*> levels[] = {
      {"critical", &notice.CriticalVersion},
      {"recommended", &notice.RecommendedVersion},
  };
  for (const auto& [level, text] : levels) {
    // An advised text that does not parse, an empty one included, is skipped rather than read as
    // 0.0.0.
    const std::optional<Version> advised = parseVersion(*text);
    if (advised && compareVersions(*current, *advised) < 0) {
      // The version is the notice's text untrimmed, such as " v0.14.0 ".
      return {.level = level, .version = *text, .reason = notice.Reason};
    }
  }
  return {};
}

}  // namespace bundle
