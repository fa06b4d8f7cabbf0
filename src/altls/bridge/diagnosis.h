#pragma once
// Diagnosis pages: what the HTTP bridge tells the browser when it cannot deliver a page, chosen
// by the kind of the error, and the scan for absolute self-links in HTML responses, which cannot
// work over plain http. Pure functions; thread-safe.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace altls {

// "altls: the page links to itself with absolute https:// URLs"
inline constexpr base::ErrorKind ErrSelfLinks{
    "altls: the page links to itself with absolute https:// URLs"};

struct Diagnosis {
  std::string Code;  // machine-readable name of the page; not shown
  std::string Site;  // the request's host, or "(unknown site)"
  std::string Title;
  std::string Explanation;
  std::string Advice;
  base::Error Err;  // the error diagnosed, unchanged
};

// The page for `err` on `host`; a missing pin reads differently when the zone list is stale.
Diagnosis Diagnose(std::string_view host, const base::Error& err, bool zone_list_stale);

// Up to three links in `body` that begin with "https://" and `host` (compared case-insensitively),
// each cut at the first quote, angle bracket, space, ")" or line break, as written in the body.
std::vector<std::string> absoluteSelfLinks(std::string_view body, std::string_view host);

}  // namespace altls
