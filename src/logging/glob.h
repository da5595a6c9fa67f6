#pragma once
// Shell-style pattern matching of file names: '*' any run of characters but '/', '?' one
// character but '/', "[...]" a character class (ranges, '^' negation), '\' escapes the next
// character. A malformed pattern matches nothing.
#include <string_view>

namespace logging {

bool GlobMatch(std::string_view pattern, std::string_view name);

// True when the pattern holds none of the characters that make it a glob.
bool IsLiteralPattern(std::string_view pattern);

}  // namespace logging
