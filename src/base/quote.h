#pragma once
// Go-style quoting: the %q form of a text, in double quotes with backslash escapes.
#include <string>
#include <string_view>

namespace base {

std::string GoQuote(std::string_view s);

}  // namespace base
