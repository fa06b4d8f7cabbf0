#pragma once
// Host-name normalisation shared by every part of the alt-TLS side. Pure functions; thread-safe.
#include <string>
#include <string_view>

namespace altls {

// The host of `s`: surrounding white space trimmed; when the text is "host:port" (an IPv6 host in
// square brackets, any port text) only the host is kept, otherwise the whole text; one trailing
// "." removed; lower-cased.
std::string hostOnly(std::string_view s);

// Lower-cases text, Unicode-aware where the C library knows the letter (C.UTF-8), ASCII
// otherwise; bytes that are not valid UTF-8 stay as they are.
std::string lowerUnicode(std::string_view s);

}  // namespace altls
