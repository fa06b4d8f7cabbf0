/*
 * Builds and derives Error values: every derivation copies the error, so its kinds and the shared
 * detail pointer carry over unchanged, and only the copy's message or kind list changes.
 */
#include "base/error.h"

#include <algorithm>

namespace base {

Error::Error(const ErrorKind& kind) : message_(kind.text), kinds_{&kind} {}

Error::Error(const ErrorKind& kind, std::string message)
    : message_(std::move(message)), kinds_{&kind} {}

Error Error::Msg(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  return std::find(kinds_.begin(), kinds_.end(), &kind) != kinds_.end();
}

Error Error::Wrap(std::string_view context) const {
  Error e = *this;
  e.message_ = std::string(context) + ": " + message_;
  return e;
}

Error Error::Wrapf(std::string_view format) const {
  Error e = *this;
  const std::size_t at = format.find("%w");
  if (at == std::string_view::npos) {
    e.message_ = std::string(format);
  } else {
    // Only the first "%w" is replaced, so "outer (%w) done" with message "x" gives "outer (x)
    // done"; a format with no "%w" drops the old message but keeps the kinds and detail.
    e.message_ = std::string(format.substr(0, at)) + message_ + std::string(format.substr(at + 2));
  }
  return e;
}

Error Error::Also(const ErrorKind& kind) const {
  Error e = *this;
  // Is is checked first so that adding the same kind twice leaves one entry.
  if (!e.Is(kind)) e.kinds_.push_back(&kind);
  return e;
}

}  // namespace base
