#include "altls/bridge/diagnosis.h"

#include <cctype>

#include "altls/pins/pin.h"
#include "base/strings.h"

namespace altls {

namespace {

// One row of the diagnosis table. A row applies when the error is of `kind`, or when `kind` is
// null, and also, if `needs_stale` is set, only when the zone list is stale. The three texts are
// copied verbatim into the Diagnosis.
struct Page {
  const char* code;
  const base::ErrorKind* kind;  // null: any error
  // When true, the row is skipped unless Diagnose was told the zone list is stale. Only the first
  // row sets it, which makes a missing pin read differently in that case.
  bool needs_stale;
  const char* title;
  const char* explanation;
  const char* advice;
};

// Tested in order; the first row that holds wins.
const Page kPages[] = {
    {"zone_list_stale", &ErrNoPin, true, "This app needs an update to open this site",
     "The veln network has added a group of names that this version does not know about yet, so "
     "it cannot confirm this one.",
     "Update the app. Until then the site may still open with a certificate warning you can "
     "accept."},
    {"no_pin", &ErrNoPin, false, "No key fingerprint published for this name",
     "The owner of this name has not published the fingerprint of their TLS key on-chain, so "
     "there is nothing to check the site against.",
     "Nothing you can do from here \u2014 the site's owner publishes it. veln will not connect "
     "unverified."},
    {"key_mismatch", &ErrKeyMismatch, false, "This is not the site it claims to be",
     "The server presented a key that does not match the one published on-chain for this name.",
     "Either the owner changed keys without publishing the new one, or someone is impersonating "
     "the site. Do not enter anything here."},
    {"unreachable", &ErrUnreachable, false, "The site did not answer",
     "The name and its published key are fine; the server itself did not respond.",
     "Try again later, or tell the site's owner."},
    {"resolver_unavailable", &ErrResolverUnavailable, false, "This name could not be looked up",
     "The veln resolver this app asks for key fingerprints did not answer. Nothing here says the "
     "site or its owner did anything wrong \u2014 the lookup failed before the site was ever "
     "contacted.",
     "Usually ours or your connection's, not yours. Try again in a moment; if it keeps happening, "
     "reconnecting picks a different node."},
    {"name_not_resolved", &ErrNameNotResolved, false, "This name did not resolve",
     "Whoever answered the lookup does not know this name. An veln resolver reports a name that "
     "carries no key differently, so this is not a site whose owner skipped that step \u2014 the "
     "question reached the wrong place, or the name is not registered in the veln namespace.",
     "Usually ours, not yours. Reconnecting picks a different node; if every veln name behaves "
     "this way, the app is not reaching an veln resolver."},
    {"chain_unavailable", &ErrChainUnavailable, false,
     "This name could not be checked against the chain",
     "This app is reading key fingerprints from the chain itself, and it could not establish what "
     "the chain says: too few providers answered, or the ones that did disagreed. Nothing here "
     "says the site or its owner did anything wrong.",
     "Try again in a moment. If it keeps happening, add a second independent provider in "
     "settings, or turn the in-app chain reader off to go back to asking the node."},
    {"absolute_links", &ErrSelfLinks, false, "This page cannot work over plain http",
     "The page links to itself with full https:// addresses. veln deliberately does not rewrite "
     "pages, so those links lead nowhere in this mode.",
     "The site's owner should use relative links. The portal's site check reports this too."},
    {"other", nullptr, false, "This site could not be verified",
     "Something went wrong that veln does not have a specific explanation for.",
     "The details below are for a bug report."},
};

// Marks the end of a link found in HTML or plain text: quotes, angle brackets, whitespace and ")".
// Any other byte, including "(", "," and ";", stays part of the link.
bool IsDelimiter(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '<':
    case '>':
    case ' ':
    case ')':
    case '\n':
    case '\r':
    case '\t':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns the first kPages row that holds for `err`. Because both rows for ErrNoPin are checked in
// order, ErrNoPin with a stale list gives "zone_list_stale", and with a fresh list the first row
// is skipped and "no_pin" wins. Kinds are matched through err.Is, so the test expects a wrapped
// ErrKeyMismatch to still find its row.
Diagnosis Diagnose(std::string_view host, const base::Error& err, bool zone_list_stale) {
  for (const Page& page : kPages) {
    if (page.kind != nullptr && !err.Is(*page.kind)) continue;
    if (page.needs_stale && !zone_list_stale) continue;
    // An empty host becomes the placeholder "(unknown site)", so the page always names something.
    return Diagnosis{page.code,   host.empty() ? "(unknown site)" : std::string(host),
                     page.title,  page.explanation,
                     page.advice, err};
  }
  return {};  // unreachable: the last row holds for every error
}

// The scan runs on a lowercased copy, but each link is cut from `body` at the same offsets. This
// relies on lowering keeping every byte in place, and it means a match on "SHOP.VELN" is returned
// in capitals, as written. The needle is a plain prefix, so a longer host such as
// "shop.veln.other" also matches.
std::vector<std::string> absoluteSelfLinks(std::string_view body, std::string_view host) {
  std::vector<std::string> links;
  if (host.empty()) return links;
  const std::string needle = "https://" + base::AsciiLower(host);
  const std::string lowered = base::AsciiLower(body);
  std::size_t pos = 0;
  // Stops after three links, so a large page with many self-links still yields a short list.
  while (pos < body.size() && links.size() < 3) {
    std::size_t start = lowered.find(needle, pos);
    if (start == std::string::npos) break;
    std::size_t end = start;
    while (end < body.size() && !IsDelimiter(body[end])) ++end;
    links.emplace_back(body.substr(start, end - start));
    // The next search starts after this link, so one link is never reported twice.
    pos = end;
  }
  return links;
}

}  // namespace altls
